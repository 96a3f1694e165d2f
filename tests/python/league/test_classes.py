"""Car classes: what a class file says, and every rule a car breaks."""

from __future__ import annotations

import pytest

from korvo import cars, load_car
from korvo.league.classes import ClassFileError, check_car, load_class, parse_class, shipped_classes

CLASS = """schema_version = 1
[class]
name = "test"
[allowed]
layout = ["4WD"]
[bounds]
mass = { min = 1.4 }
wheelbase = { max = 0.25 }
pack_cells = { max = 2 }
tyre_front = { mu_y0 = { min = 0.5, max = 1.2 } }
[fixed]
v_eps = 0.4
"""


def test_each_shipped_car_is_legal_in_its_own_class():
    assert shipped_classes() == ["buggy_2wd", "touring_4wd"]
    for name in shipped_classes():
        assert name in cars()
        assert check_car(load_car(name), load_class(name)) == []


def test_a_check_names_every_broken_rule_with_field_limit_and_value():
    p = load_car("default")  # 3.5 kg, 2WD rear, 3 cells, wheelbase 0.32 m
    p.mass = 1.3
    p.tyre_front.mu_y0 = 1.25
    found = {(v.field, v.rule, v.limit, v.value) for v in check_car(p, parse_class(CLASS))}
    assert found == {
        ("mass", "min", 1.4, 1.3),
        ("wheelbase", "max", 0.25, p.lf + p.lr),
        ("pack_cells", "max", 2, 3),
        ("tyre_front.mu_y0", "max", 1.2, 1.25),
        ("layout", "allowed", ("4WD",), "2WD_rear"),
        ("v_eps", "fixed", 0.4, p.v_eps),
    }
    texts = [str(v) for v in check_car(p, parse_class(CLASS))]
    assert "mass = 1.3 kg is below the minimum 1.4 kg" in texts
    assert "pack_cells = 3 cells is above the maximum 2 cells" in texts
    assert "layout = '2WD_rear' is not allowed; allowed: '4WD'" in texts


@pytest.mark.parametrize("edit,message", [
    (lambda t: t.replace("mass = { min", "masss = { min"), "bounds.masss: not a numeric"),
    (lambda t: t.replace("max = 0.25", "max = 'short'"),
     "bounds.wheelbase.max: must be a number, got str 'short'"),
    (lambda t: t.replace("min = 0.5, max = 1.2", "min = 1.5, max = 1.2"),
     "min 1.5 is above max 1.2"),
    (lambda t: t.replace('["4WD"]', '["6WD"]'), "allowed.layout: expected names from"),
    (lambda t: t.replace("layout =", "colour ="), "allowed.colour: not one of"),
    (lambda t: t.replace("v_eps = 0.4", "v_eps = 'x'"), "fixed.v_eps: must be a number"),
    (lambda t: t.replace('name = "test"', ""), "class.name: missing"),
    (lambda t: t.replace("schema_version = 1", "schema_version = 2"), "schema_version: expected 1"),
    (lambda t: t + "[extra]\n", "extra: unknown key"),
    (lambda t: t + "[[", "not valid TOML"),
    (lambda t: t.replace("{ min = 1.4 }", "{ min = nan }"), "bounds.mass: a bound is NaN"),
])
def test_a_class_file_that_cannot_be_read_says_where(edit, message):
    with pytest.raises(ClassFileError, match=None) as info:
        parse_class(edit(CLASS), "test.toml")
    assert message in str(info.value)
    assert str(info.value).startswith("test.toml: ")


def test_a_class_by_name_or_path(tmp_path):
    (tmp_path / "mine.toml").write_text(CLASS)
    assert load_class(tmp_path / "mine.toml").name == "test"
    with pytest.raises(FileNotFoundError, match="no class file or shipped class"):
        load_class("nonesuch")
