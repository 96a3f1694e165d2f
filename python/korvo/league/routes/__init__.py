"""One router per resource of the league's service."""
