"""The leaderboard, entry and appeal pages in headless Chromium."""

from __future__ import annotations

import json
import shutil

import pytest
from conftest import clean_env
from league_runs import race_files

webdriver = pytest.importorskip("selenium.webdriver", reason="needs selenium (the test extra)")
from selenium.webdriver.common.by import By  # noqa: E402


@pytest.fixture(scope="module")
def browser():
    chromium = shutil.which("chromium") or shutil.which("chromium-browser")
    driver_path = shutil.which("chromedriver")
    if not chromium or not driver_path:
        pytest.skip("headless Chromium needs Debian's chromium and chromium-driver packages")
    from selenium.webdriver.chrome.service import Service

    options = webdriver.ChromeOptions()
    options.binary_location = chromium
    for arg in ("--headless=new", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage"):
        options.add_argument(arg)
    options.set_capability("goog:loggingPrefs", {"browser": "ALL"})
    # Chromium is started without the sanitizer runtime the sanitized run preloads.
    driver = webdriver.Chrome(options=options, service=Service(driver_path, env=clean_env()))
    yield driver
    driver.quit()


def cells(browser, table_id):
    rows = browser.find_elements(By.CSS_SELECTOR, f"#{table_id} tbody tr")
    return [[td.text for td in row.find_elements(By.TAG_NAME, "td")] for row in rows]


def test_leaderboard_entry_and_appeal_pages_show_the_verified_runs(league, runs, browser):
    league.event()
    for who, run in (("ann", "slow"), ("bob", "fast"), ("cat", "crash")):
        submitted = league.submit("sprint", league.entrant(who), *race_files(runs[run]))
        assert submitted.status_code == 202
    league.work()
    results = {run: json.loads((runs[run] / "results.json").read_text())["cars"][0]
               for run in ("slow", "fast")}

    browser.get(f"{league.url}/")
    assert cells(browser, "events")[0][0] == "Sprint"
    browser.find_element(By.LINK_TEXT, "Sprint").click()
    board = cells(browser, "leaderboard")
    assert [(r[0], r[1], r[2]) for r in board] == [
        ("1", "bob", f"{results['fast']['finish_time']:.3f}"),
        ("2", "ann", f"{results['slow']['finish_time']:.3f}")]

    browser.find_element(By.LINK_TEXT, "bob").click()
    assert browser.find_element(By.ID, "finish").text == f"{results['fast']['finish_time']:.3f}"
    laps = cells(browser, "laps")
    assert laps == [[str(i), f"{t:.3f}"] for i, t in enumerate(results["fast"]["lap_times"], 1)]
    car = dict(tuple(r) for r in cells(browser, "car"))
    assert car["mass"] == "1.45" and car["layout"] == '"AllWheelDrive"'
    manifest = json.loads(browser.find_element(By.ID, "manifest").text)
    assert manifest["trajectory_hash"] == board[0][5]
    assert browser.find_element(By.ID, "download").get_attribute("href").endswith("/race.tar.gz")

    browser.find_element(By.ID, "appeal").click()
    assert "Upheld" in browser.find_element(By.ID, "verdict").text
    hashes = [r[1] for r in cells(browser, "hashes")]
    assert hashes == [board[0][5]] * 3
    assert [e for e in browser.get_log("browser") if e["level"] == "SEVERE"] == []


def test_an_entry_links_the_race_viewer(league, runs, browser):
    import importlib.util

    if importlib.util.find_spec("korvo.viewer") is None:
        pytest.skip("this korvo has no race viewer (korvo.viewer)")
    league.event()
    league.submit("sprint", league.entrant("ann"), *race_files(runs["medium"]))
    league.work()
    browser.get(f"{league.url}/entries/1")
    browser.find_element(By.ID, "viewer").click()
    cars = browser.execute_script("return window.korvoViewer.cars()")
    assert [c["name"] for c in cars] == ["medium"]
    assert [e for e in browser.get_log("browser") if e["level"] == "SEVERE"] == []
