"""The race viewer page, played in Debian's headless Chromium through Selenium."""

import io
import json
import os
import re
import shutil
import time

import numpy as np
import pytest

from korvo import race_directory
from korvo.commands import race as command
from korvo.viewer import write_html

webdriver = pytest.importorskip("selenium.webdriver")
from selenium.webdriver.chrome.service import Service  # noqa: E402
from selenium.webdriver.support.ui import WebDriverWait  # noqa: E402

CHROMIUM = shutil.which("chromium")
CHROMEDRIVER = shutil.which("chromedriver")
# 4 decimals in the page, so a drawn value is within half a unit of the fifth.
TOLERANCE = 5e-5 + 1e-12


@pytest.fixture(scope="module")
def browser():
    if CHROMIUM is None or CHROMEDRIVER is None:
        pytest.skip("needs Debian's chromium and chromium-driver "
                    "(apt-get install chromium chromium-driver)")
    options = webdriver.ChromeOptions()
    options.binary_location = CHROMIUM
    # Headless, as root in a container, and with nothing but the page: no
    # background traffic, and any host name resolves to nothing.
    for arg in ("--headless=new", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage",
                "--window-size=1400,1000", "--no-first-run", "--disable-background-networking",
                "--disable-component-update", "--disable-sync",
                "--host-resolver-rules=MAP * ~NOTFOUND"):
        options.add_argument(arg)
    options.set_capability("goog:loggingPrefs", {"browser": "ALL"})
    # The sanitizer run preloads its runtime into Python; the browser must not inherit it.
    env = {k: v for k, v in os.environ.items() if k != "LD_PRELOAD"}
    driver = webdriver.Chrome(service=Service(executable_path=CHROMEDRIVER, env=env),
                              options=options)
    yield driver
    driver.quit()


def open_page(browser, path):
    browser.get(path.resolve().as_uri())
    WebDriverWait(browser, 10).until(lambda d: d.execute_script("return !!window.korvoViewer"))


def console_errors(browser):
    return [e for e in browser.get_log("browser") if e["level"] in ("SEVERE", "ERROR")]


@pytest.fixture(scope="module")
def page(race_dir, tmp_path_factory):
    return write_html(race_dir, tmp_path_factory.mktemp("page") / "race.html", frame_interval=0.05)


def test_the_page_is_one_file_that_loads_nothing(page):
    text = page.read_text()
    assert not re.search(r"""(src|href)\s*=\s*["']?(https?:|//)""", text)
    assert "@@KORVO_" not in text
    assert page.stat().st_size < 400_000


def test_drawn_cars_are_the_recorded_states(browser, page, race_dir):
    loaded = race_directory.load(race_dir)
    race, log, results = loaded.build(), loaded.inputs, loaded.results
    open_page(browser, page)
    assert browser.execute_script("return window.korvoViewer.duration()") == results["time"]
    dt = race.config.dt
    contact_step = next(c["contact"]["step"] for c in results["cars"] if c["contact"])
    # Regular frames, the step of the contact, and the last step.
    for step in (0, 50, 1200, contact_step, results["steps"] // 2 // 50 * 50, results["steps"]):
        race.replay(log[:step])
        browser.execute_script("window.korvoViewer.seek(arguments[0])", step * dt)
        assert browser.execute_script("return window.korvoViewer.time()") == step * dt
        drawn = browser.execute_script("return window.korvoViewer.cars()")
        states = race.states()
        for i, car in enumerate(drawn):
            rec = race.car(i)
            assert car["name"] == rec["name"]
            assert car["x"] == pytest.approx(states[i, 0], abs=TOLERANCE)
            assert car["y"] == pytest.approx(states[i, 1], abs=TOLERANCE)
            assert car["yaw"] == pytest.approx(states[i, 3], abs=TOLERANCE)
            assert car["speed"] == pytest.approx(np.hypot(states[i, 6], states[i, 7]),
                                                 abs=TOLERANCE)
            assert (car["laps"], car["status"]) == (rec["laps"], rec["status"]), step
    assert console_errors(browser) == []


def test_a_lap_counts_from_its_crossing_time(browser, page, race_dir):
    results = json.loads((race_dir / "results.json").read_text())
    open_page(browser, page)
    for c in results["cars"]:
        if c["status"] != "finished":
            continue
        cars = browser.execute_script("return window.korvoViewer.cars()")
        i = [car["name"] for car in cars].index(c["name"])
        seen = []
        for t in (c["finish_time"] - 1e-9, c["finish_time"]):
            browser.execute_script("window.korvoViewer.seek(arguments[0])", t)
            car = browser.execute_script("return window.korvoViewer.cars()")[i]
            seen.append((car["laps"], car["status"]))
        assert seen == [(0, "racing"), (1, "finished")]


def test_play_pause_and_a_screenshot_that_shows_the_race(browser, page):
    Image = pytest.importorskip("PIL.Image")
    open_page(browser, page)
    viewer = "window.korvoViewer"
    browser.execute_script(f"{viewer}.seek(2.5); {viewer}.play()")
    WebDriverWait(browser, 10).until(lambda d: d.execute_script(f"return {viewer}.time()") > 2.6)
    browser.execute_script(f"{viewer}.pause()")
    paused = browser.execute_script(f"return {viewer}.time()")
    time.sleep(0.3)
    assert browser.execute_script(f"return {viewer}.time()") == paused
    shot = Image.open(io.BytesIO(browser.get_screenshot_as_png())).convert("RGB")
    box = browser.find_element("id", "track").rect
    ratio = browser.execute_script("return window.devicePixelRatio")
    track = shot.crop(tuple(round(v * ratio) for v in (
        box["x"], box["y"], box["x"] + box["width"], box["y"] + box["height"])))
    colours = track.getcolors(maxcolors=1 << 20)
    assert colours is not None and len(colours) > 50
    # Grass, asphalt and the footprints of the two cars still racing.
    present = {c for _, c in colours}
    assert {(0x23, 0x40, 0x2A), (0x5C, 0x5C, 0x60), (220, 40, 40), (40, 110, 230)} <= present
    assert console_errors(browser) == []


def test_a_car_name_is_shown_as_text_never_run(browser, tmp_path):
    name = "</script><script>window.pwned=1</script><b>"
    out = tmp_path / "race"
    assert command.main(["run", "--time", "0.3", "--beams", "0", "--out", str(out),
                          f"{name}=korvo.drivers.pure_pursuit"]) == 0
    page = write_html(out)
    assert page == out / "race.html"
    open_page(browser, page)
    assert browser.execute_script("return window.pwned === undefined")
    assert browser.execute_script("return window.korvoViewer.cars()[0].name") == name
    assert name in browser.find_element("id", "live").text
    assert console_errors(browser) == []


def test_values_that_are_not_finite_reach_the_page_as_null(browser, race_dir, tmp_path):
    # A state that blew up is caught as a contact where the car was: NaN.
    from korvo.viewer import page as page_module
    from korvo.viewer import record

    rec = record(race_dir)
    crash = rec.names.index("crash")
    rec.x[-5:, crash] = np.nan
    rec.contacts[crash] = dict(rec.contacts[crash], x=np.inf, y=float("nan"))
    text = page_module.render_page(page_module.page_data(rec))
    data = json.loads(re.search(r'id="korvo-data">(.*?)</script>', text).group(1))
    assert data["cars"][crash]["x"][-5:] == [None] * 5
    contact = data["cars"][crash]["contact"]
    assert (contact["x"], contact["y"]) == (None, None)
    path = tmp_path / "nan.html"
    path.write_text(text)
    open_page(browser, path)
    browser.execute_script("window.korvoViewer.seek(window.korvoViewer.duration())")
    assert browser.execute_script("return window.korvoViewer.cars()")[crash]["x"] is None
    assert console_errors(browser) == []
