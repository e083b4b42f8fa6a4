// Docstrings of the copy and key rotation methods, kept apart from the binding code.
#ifndef ZORVEX_BINDINGS_COPY_ROTATE_DOCS_H_
#define ZORVEX_BINDINGS_COPY_ROTATE_DOCS_H_

namespace zorvex::bindings::docs {

inline constexpr const char kCopyIndex[] =
    R"(Copy a stored index to another location, name or key.

The copy is the index as of one moment while other objects keep writing:
every upsert acknowledged before the copy's last (frozen) pass, and no item
deleted before it. Writers wait for that pass (normally milliseconds). The
destination name is taken only when the copy is complete. Copying to a sqlite
file is a backup; copying back from it is the restore.

Args:
    index_name (str): the index to copy, in this client's locations.
    index_key: its 32-byte key, in any form create_index accepts.
    to (DBConfig | str): where the copy goes (a str is a URL); its
        configuration goes beside it as for Client(to). Not Redis.
    new_name (str | None): the copy's name; None: the same name.
    new_key: the copy's key; None: the same key.
    show_progress (bool): a progress bar, and a log line per tenth of the items.

Returns:
    EncryptedIndex: the copy, open.

Raises:
    RuntimeError: the destination name exists ("Index name ... already
        exists"); the source cannot be loaded; a store failed (the partial
        copy is removed).

Example:
    >>> backup = client.copy_index("docs", key, to="sqlite:///backup.db")
    >>> restored = backup_client.copy_index("docs", key, to=client_location))";

inline constexpr const char kClientRotateKey[] =
    R"(Re-encrypt a stored index under a new key.

Every record, content, list entry, summary, counter map and configuration
item is written again under keys derived from new_key, the index switches to
it with one write, and the old key's rows are removed. Crash-safe: killed at
any moment, the index opens with the old key or the new one, and calling
rotate_key again with the same keys finishes the job. Objects still holding
the old key get RuntimeError "The index key was rotated..." on their next
call; their upserts racing the rotation land in the rotated index or fail so.

Args:
    index_name (str): the index, in this client's locations.
    index_key: its current key.
    new_key: the key it gets.
    show_progress (bool): a progress bar, and a log line per tenth of the items.

Raises:
    ValueError: a memory location (rotate through the index object instead),
        or new_key equal to index_key.
    RuntimeError: neither key opens the index, or a store failed.)";

inline constexpr const char kIndexRotateKey[] =
    R"(Re-encrypt this index under a new key (see Client.rotate_key); this
object goes on under new_key.

Args:
    new_key: the key the index gets.
    show_progress (bool): a progress bar, and a log line per tenth of the items.)";

inline constexpr const char kCopyTo[] =
    R"(Copy this index to another location, name or key (see
Client.copy_index); the way to copy an index that lives in memory.

Args:
    to (DBConfig | str): where the copy goes.
    new_name (str | None): the copy's name; None: the same name.
    new_key: the copy's key; None: the same key.
    show_progress (bool): a progress bar, and a log line per tenth of the items.

Returns:
    EncryptedIndex: the copy, open.)";

}  // namespace zorvex::bindings::docs

#endif  // ZORVEX_BINDINGS_COPY_ROTATE_DOCS_H_
