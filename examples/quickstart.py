"""A first look at ZorvexDB Lite: the logger and the configuration of an in-memory index."""
import zorvexdb_lite as zv

logger = zv.Logger.instance()
logger.configure("info")
logger.info("ZorvexDB Lite quickstart")

storage = zv.DBConfig("memory")
config = zv.IndexIVFFlat(128)
print("storage:", storage)
print("index:  ", config)
