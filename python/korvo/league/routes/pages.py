"""HTML pages: events, leaderboards, entries and appeals. Plain server-rendered
HTML without scripts; every text from the database is escaped."""

from __future__ import annotations

import json
from html import escape
from typing import Annotated

from fastapi import APIRouter, Depends, HTTPException, Request
from fastapi.responses import HTMLResponse

from korvo.league import views
from korvo.league.app import SessionDep, get_store
from korvo.league.storage import BlobStore

router = APIRouter(include_in_schema=False)

STYLE = """
body { font-family: system-ui, sans-serif; margin: 2em auto; max-width: 60em; color: #222; }
table { border-collapse: collapse; margin: 1em 0; }
th, td { padding: 0.25em 0.75em; border-bottom: 1px solid #ddd; text-align: left; }
td.num { text-align: right; font-variant-numeric: tabular-nums; }
code, pre { font-family: ui-monospace, monospace; }
pre { background: #f6f6f6; padding: 1em; overflow: auto; max-height: 30em; }
.ok { color: #070; } .bad { color: #a00; }
"""


def page(title: str, body: str) -> HTMLResponse:
    return HTMLResponse(
        f'<!doctype html><html lang="en"><head><meta charset="utf-8">'
        f'<title>{escape(title)} - korvo league</title><link rel="icon" href="data:,">'
        f"<style>{STYLE}</style></head>"
        f'<body><nav><a href="/">korvo league</a></nav><h1>{escape(title)}</h1>{body}'
        '</body></html>')


def seconds(v: float | None) -> str:
    return "-" if v is None else f"{v:.3f}"


def table(head: list[str], rows: list[list[str]], table_id: str) -> str:
    """Cells are HTML already (escaped by the caller)."""
    th = "".join(f"<th>{h}</th>" for h in head)
    trs = "".join("<tr>" + "".join(r) + "</tr>" for r in rows)
    return f'<table id="{table_id}"><thead><tr>{th}</tr></thead><tbody>{trs}</tbody></table>'


def td(text: str, num: bool = False) -> str:
    return f'<td class="num">{text}</td>' if num else f"<td>{text}</td>"


@router.get("/", response_class=HTMLResponse)
def events_page(session: SessionDep) -> HTMLResponse:
    from korvo.league.routes.events import list_events

    rows = [[td(f'<a href="/events/{escape(e.name)}">{escape(e.title)}</a>'), td(escape(e.kind)),
             td(escape(e.track)), td(str(e.laps), True), td(escape(e.car_class)),
             td(escape(e.opens)), td(escape(e.closes)), td("open" if e.open else "closed")]
            for e in list_events(session)]
    return page("Events", table(["Event", "Kind", "Track", "Laps", "Class", "Opens", "Closes", ""],
                                rows, "events"))


@router.get("/events/{name}", response_class=HTMLResponse)
def leaderboard_page(name: str, session: SessionDep) -> HTMLResponse:
    row = views.event_row(session, name)
    ev = views.event_out(row)
    board = views.leaderboard(session, row)
    about = (f"<p>{escape(ev.kind.replace('_', ' '))} on <b>{escape(ev.track)}</b>, "
             f"{ev.laps} laps, class <b>{escape(ev.car_class)}</b>, tier {escape(ev.tier)}, "
             f"{escape(ev.integrator)}, "
             f"dt {ev.dt:g} s, time limit {ev.time_limit:g} s; open from {escape(ev.opens)} "
             f"until {escape(ev.closes)}. Every entry below is a verified replay.</p>")
    rows = [[td(str(r.rank), True),
             td(f'<a href="/entries/{r.entry}">{escape(r.entrant)}</a>'),
             td(seconds(r.finish_time), True), td(seconds(r.best_lap), True),
             td(str(r.steps), True),
             td(f"<code>{escape(r.trajectory_hash)}</code>")] for r in board.rows]
    head = ["Rank", "Entrant", "Time [s]", "Best lap [s]", "Steps", "Trajectory hash"]
    return page(ev.title, about + table(head, rows, "leaderboard"))


@router.get("/entries/{entry_id}", response_class=HTMLResponse)
def entry_page(entry_id: int, session: SessionDep) -> HTMLResponse:
    e = views.entry_out(session, entry_id)
    links = (f'<p><a id="download" href="/api/entries/{e.id}/race.tar.gz">download the race '
             f'directory</a> (check it yourself: <code>korvo-race verify DIR</code>)')
    if e.params:
        links += f' &middot; <a href="/api/entries/{e.id}/car.toml">car file</a>'
    if views.viewer_available():
        links += f' &middot; <a id="viewer" href="/entries/{e.id}/viewer">watch the race</a>'
    links += f' &middot; <a id="appeal" href="/entries/{e.id}/appeal">appeal: verify again</a></p>'
    head = (f'<p>Event <a href="/events/{escape(e.event)}">{escape(e.event)}</a>, rank '
            f'{e.rank if e.rank is not None else "-"}, time <b id="finish">{seconds(e.finish_time)}'
            f"</b> s in {e.steps} steps, trajectory hash <code>{escape(e.trajectory_hash)}</code>."
            "</p>")
    cars = e.results.get("cars", [])
    laps = ""
    for car in cars:
        rows = [[td(str(i), True), td(seconds(t), True)]
                for i, t in enumerate(car.get("lap_times", []), start=1)]
        status = escape(str(car.get("status")))
        laps += (f"<h2>{escape(str(car.get('name')))} ({status})</h2>"
                 + table(["Lap", "Time [s]"], rows, "laps" if len(cars) == 1 else
                         f"laps-{escape(str(car.get('name')))}"))
    car = ""
    if e.params:
        rows = [[td(escape(k)), td(escape(json.dumps(v)))] for k, v in e.params.items()]
        car = "<h2>Car</h2>" + table(["Parameter", "Value"], rows, "car")
    manifest = ("<h2>Run manifest</h2><pre id=\"manifest\">"
                f"{escape(json.dumps(e.manifest, indent=2))}</pre>")
    return page(f"{e.entrant} in {e.event}", head + links + laps + car + manifest)


@router.get("/entries/{entry_id}/appeal", response_class=HTMLResponse)
def appeal_page(entry_id: int, session: SessionDep,
                store: Annotated[BlobStore, Depends(get_store)]) -> HTMLResponse:
    """Re-verifies the entry now: replays its stored race directory."""
    a = views.appeal(session, store, entry_id)
    verdict = ('<p id="verdict" class="ok">Upheld: the replay gives the published hash.</p>'
               if a.upheld else '<p id="verdict" class="bad">Not upheld.</p>')
    rows = [[td("published on the leaderboard"), td(f"<code>{escape(a.published_hash)}</code>")],
            [td("recorded in the race directory"),
             td(f"<code>{escape(str(a.recorded_hash))}</code>")],
            [td("replayed just now"), td(f"<code>{escape(str(a.replayed_hash))}</code>")]]
    problems = "".join(f"<li>{escape(p)}</li>" for p in a.problems)
    body = (verdict + table(["Trajectory hash", "Value"], rows, "hashes")
            + (f"<ul id=\"problems\">{problems}</ul>" if problems else "")
            + f'<p><a href="/entries/{a.entry}">back to the entry</a></p>')
    return page(f"Appeal of entry {a.entry}", body)


@router.get("/entries/{entry_id}/viewer", response_class=HTMLResponse)
def viewer_page(entry_id: int, request: Request, session: SessionDep,
                store: Annotated[BlobStore, Depends(get_store)]) -> HTMLResponse:
    """The race viewer: the entry's race played back in the browser."""
    if not views.viewer_available():
        raise HTTPException(404, "this korvo has no race viewer")
    return HTMLResponse(views.viewer_page(session, store, request.app.state.settings.data_dir,
                                          entry_id))
