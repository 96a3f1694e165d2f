"""korvo.league: events whose every result is a verified replay.

An organiser publishes events (korvo.league.events) for a car class
(korvo.league.classes); entrants submit race directories; workers verify each
submission by replay (korvo.league.queue) and publish it on the leaderboard of
the web service (korvo.league.app). docs/league.md describes the whole loop.

The service needs the league extra (pip install korvo[league]); classes and
events need nothing beyond korvo itself.
"""

from korvo.league.classes import CarClass, ClassFileError, Violation, check_car, load_class
from korvo.league.events import Event, EventFileError, load_event, parse_event

__all__ = ["CarClass", "ClassFileError", "Event", "EventFileError", "Violation", "check_car",
           "load_class", "load_event", "parse_event"]
