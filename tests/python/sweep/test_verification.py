"""Verification: scenarios run again here, and every difference named."""

import json

import pytest

from korvo import sweep


def test_verification_names_the_difference_and_the_other_build():
    results = sweep.run([{"duration": 0.1, "seed": s} for s in range(5)], backend="serial")
    assert sweep.verify_results(results, 3) == [0, 2, 4]
    # What a worker with another C library would have sent back.
    other = json.loads(results[2]["manifest"])
    other["build"]["libc_version"] = "9.99"
    other["trajectory_hash"] = "0123456789abcdef"
    results[2]["manifest"] = json.dumps(other)
    results[2]["trajectory_hash"] = "0123456789abcdef"
    here = sweep.build_identity()["libc_version"]
    serial_hash = sweep.run_scenario(results[2]["scenario"])["trajectory_hash"]
    with pytest.raises(sweep.VerificationError) as error:
        sweep.verify_results(results, 3)
    text = str(error.value)
    assert text.startswith("1 of 3 re-run scenarios differ from their sweep results:\n"
                           "scenario 2 ran on host ")
    assert (f"with trajectory hash 0123456789abcdef (error None); run here: {serial_hash} "
            f"(error None); the worker ran another build: libc_version '9.99' there, "
            f"'{here}' here") in text
