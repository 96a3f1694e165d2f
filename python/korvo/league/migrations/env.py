"""Alembic environment: runs the league's migrations on the engine the caller
passes in config.attributes["engine"] (korvo.league.db.migrate)."""

from alembic import context

engine = context.config.attributes["engine"]
with engine.begin() as connection:
    context.configure(connection=connection, render_as_batch=True)
    context.run_migrations()
