"""A first look at ZorvexDB Lite on the in-memory store."""
import zorvexdb_lite as zv

logger = zv.Logger.instance()
logger.configure("info")
logger.info("ZorvexDB Lite quickstart")
