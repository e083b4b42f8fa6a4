"""The `zorvexdb` command (also `python -m zorvexdb_lite`): a look at stored indexes from a shell.

Exit status: 0 when the command did what it was asked, 1 when the storage or the index reported a
problem (no such index, the wrong key, a failed read), 2 for a usage error (a bad argument, URL or
key, or a command this version does not have).
"""
import argparse
import base64
import binascii
import getpass
import json
import os
import stat
import sys

import zorvexdb_lite as zv

KEY_ENV = "ZORVEXDB_KEY"
NEW_KEY_ENV = "ZORVEXDB_NEW_KEY"
KEY_BYTES = 32
OK, PROBLEM, USAGE = 0, 1, 2

DESCRIPTION = """\
Look at encrypted indexes from a shell.

URLs: sqlite:///relative.db, sqlite:////absolute.db, postgresql://user@host/db?table=NAME
(memory:// holds nothing outside the process that made it).

The key of an index (32 bytes as 64 hex digits or base64) comes from, in this order:
  the environment variable ZORVEXDB_KEY, the file given with --key-file (the text forms, or the
  32 raw bytes), or a prompt that does not echo. A new key (rotate-key, copy --new-key) comes
  from ZORVEXDB_NEW_KEY or --new-key-file the same way.
There is no option that takes the key itself: a command line is visible to every user of the
machine (ps, /proc), so a key there would be no secret.

Exit status: 0 ok, 1 a problem the storage or the index reported, 2 a usage error."""


class UsageError(Exception):
    """A problem with what the user asked for: exit status 2."""


class Problem(Exception):
    """A problem the storage or the index reported: exit status 1."""


def decode_key(text):
    """The 32 key bytes written as hex or base64 (standard or URL-safe, padding optional)."""
    text = "".join(text.split())
    if len(text) == 2 * KEY_BYTES:
        try:
            return bytes.fromhex(text)
        except ValueError:
            pass
    # URL-safe base64 becomes the standard alphabet; missing padding is added back.
    standard = text.replace("-", "+").replace("_", "/")
    try:
        key = base64.b64decode(standard + "=" * (-len(standard) % 4), validate=True)
    except (binascii.Error, ValueError):
        key = b""
    if len(key) == KEY_BYTES:
        return key
    # Never echo what was given: it may be a key with one typo.
    raise UsageError(f"the key must be {KEY_BYTES} bytes written as 64 hex digits or as base64")


def read_key_file(path):
    try:
        with open(path, "rb") as file:
            info = os.fstat(file.fileno())
            data = file.read()
    except OSError as error:
        raise Problem(f"cannot read the key file: {error.strerror}") from None
    if stat.S_ISREG(info.st_mode) and info.st_mode & (stat.S_IRWXG | stat.S_IRWXO):
        print("zorvexdb: warning: the key file can be read by other users (chmod 600 it)",
              file=sys.stderr)
    try:
        return decode_key(data.decode("ascii"))
    except (UnicodeDecodeError, UsageError):
        if len(data) == KEY_BYTES:
            return data
        raise UsageError(f"the key file must hold {KEY_BYTES} raw bytes, or them written as "
                         "64 hex digits or base64") from None


def read_key(args):
    """The key from the environment, the key file or a prompt, in that order."""
    return key_from(KEY_ENV, args.key_file, "--key-file", "Index key (hex or base64): ")


def read_new_key(args, prompt=True):
    """The new key from its environment variable, its file or (when `prompt`) a prompt; None
    when there is none and no prompt is wanted."""
    if not prompt and not os.environ.get(NEW_KEY_ENV) and not args.new_key_file:
        return None
    return key_from(NEW_KEY_ENV, args.new_key_file, "--new-key-file",
                    "New index key (hex or base64): ")


def key_from(variable, path, option, prompt):
    from_env = os.environ.get(variable)
    if from_env:
        return decode_key(from_env)
    if path:
        return read_key_file(path)
    try:
        typed = getpass.getpass(prompt)
    except EOFError:
        raise UsageError(f"no key: set {variable}, give {option}, or type it at the prompt") \
            from None
    return decode_key(typed)


def stored_location(url):
    try:
        location = zv.DBConfig.from_url(url)
    except ValueError as error:
        raise UsageError(str(error)) from None
    if location.location == "memory":
        raise UsageError("memory:// holds indexes only inside the process that made them; "
                         "give a sqlite or PostgreSQL URL")
    return location


def open_client(url):
    return zv.Client("zorvexdb-cli", stored_location(url))


def run_indexes(args):
    client = open_client(args.url)
    return client.list_indexes()


def run_stats(args):
    client = open_client(args.url)
    key = read_key(args)
    # Given explicitly, the logger keeps the level and file main() set (none would reset it).
    return client.load_index(args.name, key, logger=zv.Logger.instance()).stats()


def run_verify(args):
    client = open_client(args.url)
    key = read_key(args)
    index = client.load_index(args.name, key, logger=zv.Logger.instance())
    return index.verify(show_progress=args.progress)


def copy_to(args, to_url, new_name=None, new_key=False):
    """Copies index NAME to `to_url`; with `new_key`, under the new key when one is given."""
    client = open_client(args.url)
    to = stored_location(to_url)
    key = read_key(args)
    copy = client.copy_index(args.name, key, to=to, new_name=new_name,
                             new_key=read_new_key(args, prompt=False) if new_key else None,
                             show_progress=args.progress)
    return {"name": new_name or args.name, "to": to_url, "items": copy.count()}


def run_copy(args):
    return copy_to(args, args.to, args.new_name, new_key=True)


def run_export(args):
    # The backup is a copy into a SQLite file of its own, under the same name and key.
    return copy_to(args, "sqlite:///" + os.path.abspath(args.path))


def run_rotate_key(args):
    client = open_client(args.url)
    key = read_key(args)
    new_key = read_new_key(args)
    if new_key == key:
        raise UsageError("the new key is the old key")
    client.rotate_key(args.name, key, new_key, show_progress=args.progress)
    return {"name": args.name, "rotated": True}


def verify_status(report):
    return OK if report["ok"] else PROBLEM


def show_verify(report):
    print("ok" if report["ok"] else "problems found")
    for problem in report["problems"]:
        print(f"problem {problem['kind']}: {problem['message']}")
    show_stats({name: value for name, value in report.items() if name not in ("ok", "problems")})


def show_indexes(names):
    for name in names:
        print(name)


def show_stats(stats, prefix=""):
    for name, value in stats.items():
        if isinstance(value, dict):
            show_stats(value, f"{prefix}{name}.")
        else:
            print(f"{prefix}{name}: {'-' if value is None else value}")


def add_key_options(command, new_key=False, progress=True):
    command.add_argument("--key-file", metavar="PATH",
                         help=f"read the key from PATH (when {KEY_ENV} is not set)")
    if new_key:
        command.add_argument("--new-key-file", metavar="PATH",
                             help=f"read the new key from PATH (when {NEW_KEY_ENV} is not set)")
    if progress:
        command.add_argument("--progress", action="store_true",
                             help="show progress (a bar with tqdm, and log lines with --log-file)")


def build_parser():
    parser = argparse.ArgumentParser(
        prog="zorvexdb", description=DESCRIPTION,
        formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--json", action="store_true", help="print JSON, for scripts")
    parser.add_argument("--log-file", metavar="PATH",
                        help="append the module's log lines (level info) to PATH")
    commands = parser.add_subparsers(dest="command", required=True, metavar="COMMAND")

    indexes = commands.add_parser("indexes", help="list the indexes stored at URL")
    indexes.add_argument("url", metavar="URL")
    indexes.set_defaults(run=run_indexes, show=show_indexes)

    stats = commands.add_parser(
        "stats", help="what index NAME holds (needs its key)",
        description=f"What index NAME holds: items, lists, bytes stored. The key comes from "
                    f"{KEY_ENV}, --key-file or a prompt, never from the command line, which "
                    f"every user of the machine can read.")
    stats.add_argument("url", metavar="URL")
    stats.add_argument("name", metavar="NAME")
    add_key_options(stats, progress=False)
    stats.set_defaults(run=run_stats, show=show_stats)

    verify = commands.add_parser(
        "verify", help="check every stored item and list of index NAME (needs its key)",
        description="Reads index NAME once and checks its records, contents, lists and "
                    "summaries against each other. Exit status 0 when nothing is wrong, 1 when "
                    "a problem was found (each is printed with what to do).")
    verify.add_argument("url", metavar="URL")
    verify.add_argument("name", metavar="NAME")
    add_key_options(verify)
    verify.set_defaults(run=run_verify, show=show_verify, status=verify_status)

    copy = commands.add_parser(
        "copy", help="copy index NAME to the location TO (needs its key)",
        description="Copies index NAME at URL to TO (another SQLite file or PostgreSQL database, "
                    "or the same one under --new-name) as it is at one moment, while others keep "
                    f"writing. With {NEW_KEY_ENV} or --new-key-file the copy gets that key.")
    copy.add_argument("url", metavar="URL")
    copy.add_argument("name", metavar="NAME")
    copy.add_argument("to", metavar="TO")
    copy.add_argument("--new-name", metavar="NAME", help="the copy's name (default: NAME)")
    add_key_options(copy, new_key=True)
    copy.set_defaults(run=run_copy, show=show_stats)

    export = commands.add_parser(
        "export", help="back index NAME up into the SQLite file PATH (needs its key)",
        description="Copies index NAME at URL into the SQLite file PATH under the same name and "
                    "key: a backup, which `copy sqlite:///PATH NAME URL` restores.")
    export.add_argument("url", metavar="URL")
    export.add_argument("name", metavar="NAME")
    export.add_argument("path", metavar="PATH")
    add_key_options(export)
    export.set_defaults(run=run_export, show=show_stats)

    rotate = commands.add_parser(
        "rotate-key", help="re-encrypt index NAME under a new key (needs both keys)",
        description="Re-encrypts index NAME at URL under the new key; run again after an "
                    "interruption, it finishes the job. The old key opens nothing afterwards.")
    rotate.add_argument("url", metavar="URL")
    rotate.add_argument("name", metavar="NAME")
    add_key_options(rotate, new_key=True)
    rotate.set_defaults(run=run_rotate_key, show=show_stats)
    return parser


def main(argv=None):
    parser = build_parser()
    try:
        args = parser.parse_args(argv)
    except SystemExit as exit_:  # argparse: 0 after --help, 2 for a usage error
        return exit_.code if isinstance(exit_.code, int) else USAGE
    logger = zv.Logger.instance()
    if args.log_file:
        logger.configure("info", to_file=True, file_path=args.log_file)
    else:
        # The command reports failures itself; the module's own lines would say it twice.
        logger.configure("critical")
    try:
        result = args.run(args)
    except UsageError as error:
        print(f"zorvexdb: error: {error}", file=sys.stderr)
        return USAGE
    except (Problem, RuntimeError, ValueError, IndexError) as error:
        # The module's messages carry no keys, ids or contents.
        print(f"zorvexdb: {error}", file=sys.stderr)
        return PROBLEM
    except KeyboardInterrupt:
        return PROBLEM
    finally:
        # The process-wide logger outlives the interpreter: back on the console, it closes
        # (and so flushes) the log file.
        logger.configure("critical")
    if args.json:
        print(json.dumps(result, indent=2))
    else:
        args.show(result)
    status = getattr(args, "status", None)
    return status(result) if status else OK


if __name__ == "__main__":
    sys.exit(main())
