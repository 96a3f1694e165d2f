"""Where a sweep's scenarios run: worker processes on this machine (local) or tasks
on a Ray cluster (ray). Each takes checked scenarios, a progress counter and a retry
budget, and returns one result per scenario in the order given."""
