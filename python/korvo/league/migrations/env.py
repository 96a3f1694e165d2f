"""Alembic environment: runs the league's migrations on the engine the caller
passes in config.attributes["engine"] (korvo.league.db.migrate)."""

from alembic import context

# Any number of 32-bit integers; the same one in every process of a league.
LOCK = 0x6B6C6731

engine = context.config.attributes["engine"]
with engine.begin() as connection:
    # The service and workers migrate as they start: one at a time. (SQLite's
    # transactions already take its one write lock as they begin.)
    if connection.dialect.name == "postgresql":
        connection.exec_driver_sql(f"SELECT pg_advisory_xact_lock({LOCK})")
    context.configure(connection=connection, render_as_batch=True)
    context.run_migrations()
