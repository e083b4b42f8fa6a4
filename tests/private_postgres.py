"""A PostgreSQL server of a test's own, which it may restart or stop without disturbing the shared
test server. Needs ZV_TEST_PG_BIN (set by scripts/test_servers.sh)."""
import os
import shutil
import socket
import subprocess
import tempfile


class PrivatePostgres:
    def __init__(self):
        self.bin = os.environ.get("ZV_TEST_PG_BIN")
        if not self.bin:
            raise RuntimeError("ZV_TEST_PG_BIN is not set: run the suite with `make test`")
        # Directly under /tmp: the server's user must reach it.
        self.dir = tempfile.mkdtemp(prefix="zorvex-private-pg.")
        os.chmod(self.dir, 0o755)
        self.run_as = ["runuser", "-u", "postgres", "--"] if os.geteuid() == 0 else []
        if os.geteuid() == 0:
            shutil.chown(self.dir, "postgres")
        with socket.socket() as probe:
            probe.bind(("127.0.0.1", 0))
            self.port = probe.getsockname()[1]
        self.ctl("initdb", "-D", f"{self.dir}/data", "-U", "postgres", "-A", "trust", "--no-sync")
        self.pg_ctl("start")

    def ctl(self, program, *args):
        subprocess.run(self.run_as + [f"{self.bin}/{program}", *args], check=True,
                       capture_output=True, timeout=120)

    def pg_ctl(self, action):
        self.ctl("pg_ctl", "-D", f"{self.dir}/data", "-l", f"{self.dir}/server.log", "-w",
                 "-m", "fast", "-o", f"-c listen_addresses=127.0.0.1 -p {self.port} "
                 f"-k {self.dir} -c fsync=off", action)

    def crash_and_restart(self):
        """An immediate stop (every server process aborted, as a crash leaves it, recovered at the
        next start) and a start."""
        self.ctl("pg_ctl", "-D", f"{self.dir}/data", "-m", "immediate", "-w", "stop")
        self.pg_ctl("start")

    def stop(self):
        subprocess.run(self.run_as + [f"{self.bin}/pg_ctl", "-D", f"{self.dir}/data", "-m",
                                      "immediate", "stop"], capture_output=True)
        shutil.rmtree(self.dir, ignore_errors=True)

    @property
    def dsn(self):
        return f"host=127.0.0.1 port={self.port} user=postgres dbname=postgres"
