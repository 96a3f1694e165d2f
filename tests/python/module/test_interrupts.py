"""Ctrl-C during long runs: a real SIGINT stops run, run_for and replay at a step
boundary, with the steps taken complete and the input log matching them."""

import json
import os
import signal
import subprocess
import sys
import textwrap
import time

import pytest

import _korvo as k

# The child builds a fleet, says it is ready, enters the long call and reports
# what the simulation holds once KeyboardInterrupt has come out of it.
CHILD = textwrap.dedent("""
    import json, sys, _korvo as k
    sim = k.Simulation()
    for i in range(3):
        spec = k.AgentSpec()
        spec.initial_state.vel_body.x = 5.0
        spec.initial_state.pos.y = float(i)
        spec.policy = k.step_steer()
        sim.add_agent(spec)
    replay_log = [k.DriveInput(0.05, 1.0)] * (3 * 3_000_000)
    sim.set_input_logging(True)
    print("ready", flush=True)
    try:
        {call}
    except KeyboardInterrupt:
        pass
    else:
        sys.exit("not interrupted")
    steps, hash = sim.step_count, sim.trajectory_hash()
    log = sim.input_log()
    # The same steps again, from the log that was kept (or the one replayed).
    redo = log if log else replay_log[:3 * steps]
    sim.replay(redo)
    print(json.dumps(dict(steps=steps, log=len(log), agents=sim.agent_count,
                          again=sim.trajectory_hash() == hash and sim.step_count == steps)))
""")


@pytest.mark.parametrize("call", ["sim.run(10**15)", "sim.run_for(1e12)",
                                  "sim.replay(replay_log)"])
def test_sigint_stops_a_long_call_consistently(call):
    env = dict(os.environ, PYTHONPATH=os.path.dirname(k.__file__))
    child = subprocess.Popen([sys.executable, "-c", CHILD.format(call=call)], env=env,
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        assert child.stdout.readline() == "ready\n"
        # Without the check the child would run for days; a short wait puts
        # the signal inside the call.
        time.sleep(0.3)
        child.send_signal(signal.SIGINT)
        out, err = child.communicate(timeout=60)
    finally:
        child.kill()
    assert child.returncode == 0, err
    report = json.loads(out)
    assert report["steps"] > 0 and report["again"]
    assert report["agents"] == 3
    if "replay" in call:
        assert report["log"] == 0 and report["steps"] < 3_000_000
    else:
        assert report["log"] == 3 * report["steps"]
