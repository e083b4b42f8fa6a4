"""The rows a SQLite file or a PostgreSQL database holds for stored indexes, read and changed
apart from the module: how tests damage an index on purpose, and look for what deleting one left
behind. Keys and owners are given as the unsigned numbers the stores were handed."""
import sqlite3
import subprocess

MAP_KEY = 2**64 - 1
CHANGE_LOG_KEY = 2**64 - 2
MAP_VERSION_KEY = 42
# An index's stores are told apart by their owner: the index store's plus the role.
INDEX, ITEMS, DATA = 0, 2, 3


class Row:
    def __init__(self, table, owner, key, value):
        self.table, self.owner, self.key, self.value = table, owner, key, value


def _signed(n):
    return n - 2**64 if n >= 2**63 else n


class SqliteRows:
    """Rows of the key-value tables (owner, key, value) and config tables (name, value)."""
    owner_mask = 2**64 - 1

    def __init__(self, path):
        self.path = str(path)

    def _tables(self, db, columns):
        names = [n for (n,) in db.execute("SELECT name FROM sqlite_master WHERE type = 'table'")]
        return [n for n in names
                if [c[1] for c in db.execute(f'PRAGMA table_info("{n}")')] == columns]

    def rows(self):
        with sqlite3.connect(self.path) as db:
            return [Row(t, o % 2**64, k % 2**64, bytes(v))
                    for t in self._tables(db, ["owner", "key", "value"])
                    for (o, k, v) in db.execute(f'SELECT owner, key, value FROM "{t}"')]

    def config_names(self):
        with sqlite3.connect(self.path) as db:
            return [n for t in self._tables(db, ["name", "value"])
                    for (n,) in db.execute(f'SELECT name FROM "{t}"')]

    def write(self, row, value):
        with sqlite3.connect(self.path) as db:
            db.execute(f'UPDATE "{row.table}" SET value = ? WHERE owner = ? AND key = ?',
                       (value, _signed(row.owner), _signed(row.key)))

    def delete(self, row):
        with sqlite3.connect(self.path) as db:
            db.execute(f'DELETE FROM "{row.table}" WHERE owner = ? AND key = ?',
                       (_signed(row.owner), _signed(row.key)))


class PostgresRows:
    """Rows of the tables (key, value, index_name) and (index_name, config) through psql."""
    owner_mask = 2**63 - 1

    def __init__(self, dsn, prefix):
        self.dsn, self.prefix = dsn, prefix

    def _sql(self, sql):
        done = subprocess.run(["psql", self.dsn, "-At", "-F", "|", "-v", "ON_ERROR_STOP=1",
                               "-c", sql], capture_output=True, text=True, check=True)
        return [line.split("|") for line in done.stdout.splitlines() if line]

    def _tables(self, columns):
        found = self._sql(
            "SELECT table_name, string_agg(column_name, ',' ORDER BY column_name) "
            "FROM information_schema.columns WHERE table_schema = current_schema() "
            f"AND table_name LIKE '{self.prefix}%' GROUP BY table_name")
        return [name for name, cols in found if cols == ",".join(sorted(columns))]

    def rows(self):
        return [Row(t, int(o), int(k), bytes.fromhex(v))
                for t in self._tables(["key", "value", "index_name"])
                for k, o, v in self._sql(
                    f"SELECT key, index_name, encode(value, 'hex') FROM \"{t}\"")]

    def config_names(self):
        return [name for t in self._tables(["index_name", "config"])
                for (name,) in self._sql(f'SELECT index_name FROM "{t}"')]

    def write(self, row, value):
        self._sql(f"UPDATE \"{row.table}\" SET value = '\\x{value.hex()}'::bytea "
                  f"WHERE index_name = {row.owner} AND key = '{row.key}'")

    def delete(self, row):
        self._sql(f"DELETE FROM \"{row.table}\" WHERE index_name = {row.owner} "
                  f"AND key = '{row.key}'")


def owners(store):
    """The index-store owners in `store` (one per index that has written its map)."""
    return sorted({r.owner for r in store.rows() if r.key == MAP_VERSION_KEY})


def rows_of(store, index_owner, role):
    owner = (index_owner + role) & store.owner_mask
    return sorted((r for r in store.rows() if r.owner == owner), key=lambda r: r.key)


def is_entry(row):
    """A list entry: 8 bytes of masked item key (a version counter is a small number)."""
    return (len(row.value) == 8 and row.key not in (MAP_VERSION_KEY, MAP_VERSION_KEY + 1)
            and int.from_bytes(row.value, "little") >= 2**32)


def sealed_index_values(store, index_owner):
    """Summaries and configuration copies: the index store's sealed values besides the map and
    the change log."""
    return [r for r in rows_of(store, index_owner, INDEX)
            if len(r.value) > 8 and r.key not in (MAP_KEY, CHANGE_LOG_KEY)]
