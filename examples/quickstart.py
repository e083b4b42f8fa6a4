"""A first look at ZorvexDB Lite: the logger, an index configuration and an in-memory index."""
import secrets

import zorvexdb_lite as zv

logger = zv.Logger.instance()
logger.configure("info")
logger.info("ZorvexDB Lite quickstart")

storage = zv.DBConfig("memory")
config = zv.IndexIVFFlat(128)
print("storage:", storage)
print("index:  ", config)

# A client whose three locations are process memory, and an index under a caller-held 32-byte key.
# (Indexes in memory live as long as the process; they cannot be loaded again.)
client = zv.Client("demo-api-key", storage, storage, storage, cpu_threads=2)
# Keep the key safe: without it the stored index is unreadable.
index_key = secrets.token_bytes(32)
index = client.create_index("quickstart", index_key, config, metric="cosine")
print("created:", index.index_name(), index.index_config())
index.delete_index()
print("deleted: quickstart")
