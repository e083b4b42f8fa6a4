"""`python -m zorvexdb_lite`: the `zorvexdb` command."""
import sys

from zorvexdb_lite._cli import main

sys.exit(main())
