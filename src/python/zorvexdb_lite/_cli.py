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
KEY_BYTES = 32
OK, PROBLEM, USAGE = 0, 1, 2

DESCRIPTION = """\
Look at encrypted indexes from a shell.

URLs: sqlite:///relative.db, sqlite:////absolute.db, postgresql://user@host/db?table=NAME
(memory:// holds nothing outside the process that made it).

The key of `stats` and `verify` (32 bytes as 64 hex digits or base64) comes from, in this order:
  the environment variable ZORVEXDB_KEY, the file given with --key-file (the text forms, or the
  32 raw bytes), or a prompt that does not echo.
There is no option that takes the key itself: a command line is visible to every user of the
machine (ps, /proc), so a key there would be no secret.

Exit status: 0 ok, 1 a problem the storage or the index reported, 2 a usage error."""

# Commands of the index lifecycle, which this version does not carry yet.
NOT_AVAILABLE = {
    "export": "write an index out to a file",
    "copy": "copy an index to another location",
    "rotate-key": "re-encrypt an index under a new key",
}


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
    from_env = os.environ.get(KEY_ENV)
    if from_env:
        return decode_key(from_env)
    if args.key_file:
        return read_key_file(args.key_file)
    try:
        typed = getpass.getpass("Index key (hex or base64): ")
    except EOFError:
        raise UsageError(f"no key: set {KEY_ENV}, give --key-file, or type it at the prompt") \
            from None
    return decode_key(typed)


def open_client(url):
    try:
        location = zv.DBConfig.from_url(url)
    except ValueError as error:
        raise UsageError(str(error)) from None
    if location.location == "memory":
        raise UsageError("memory:// holds indexes only inside the process that made them; "
                         "give a sqlite or PostgreSQL URL")
    return zv.Client("zorvexdb-cli", location)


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


def not_available(args):
    raise UsageError(f"'{args.command}' ({NOT_AVAILABLE[args.command]}) is not available "
                     "in this version")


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
    stats.add_argument("--key-file", metavar="PATH",
                       help=f"read the key from PATH (when {KEY_ENV} is not set)")
    stats.set_defaults(run=run_stats, show=show_stats)

    verify = commands.add_parser(
        "verify", help="check every stored item and list of index NAME (needs its key)",
        description="Reads index NAME once and checks its records, contents, lists and "
                    "summaries against each other. Exit status 0 when nothing is wrong, 1 when "
                    "a problem was found (each is printed with what to do).")
    verify.add_argument("url", metavar="URL")
    verify.add_argument("name", metavar="NAME")
    verify.add_argument("--key-file", metavar="PATH",
                        help=f"read the key from PATH (when {KEY_ENV} is not set)")
    verify.add_argument("--progress", action="store_true",
                        help="show progress (a bar with tqdm, and log lines with --log-file)")
    verify.set_defaults(run=run_verify, show=show_verify, status=verify_status)

    for name, what in NOT_AVAILABLE.items():
        # Whatever follows (--help included) gets the same answer: not in this version.
        later = commands.add_parser(name, help=f"{what} (not available in this version)",
                                    add_help=False)
        later.set_defaults(run=not_available)
    return parser


def main(argv=None):
    parser = build_parser()
    try:
        args, extra = parser.parse_known_args(argv)
        if extra and args.command not in NOT_AVAILABLE:
            parser.error(f"unrecognized arguments: {' '.join(extra)}")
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
