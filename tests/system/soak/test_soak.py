"""The whole appliance through 90 s of faults from a fixed seed (the soak of
bench/soak, short): every reaction seen and cleared, ntpd selecting the
receiver again after each recovery, and the invariants held. No delay is
asserted; bench/soak/run reports them."""

from vyrsandbox import REPO, load_script

soak = load_script("soak", REPO / "bench" / "soak" / "soak.py")
# picture imports soak, loaded just above.
picture = load_script("picture", REPO / "bench" / "soak" / "picture.py")

SEED = 9
MINUTES = 1.5
SANDBOX = dict(firmware=False)


def test_ninety_seconds_of_faults_each_seen_and_cleared(sb, tmp_path):
    run = soak.Soak(sb, MINUTES, SEED)
    run.run()

    # The first fault, a SIGHUP, is over long before 90 s: a second always starts.
    assert len(run.outcomes) >= 2, [o.kind for o in run.outcomes]
    for o in run.outcomes:
        assert not o.missed, f"{o.kind}: reactions not seen: {o.missed}"
        assert not o.not_cleared, f"{o.kind}: not healthy again: {o.not_cleared}"
    broken = [(name, detail) for name, held, detail in run.invariants() if not held]
    assert not broken, broken

    picture.draw(run.record(), tmp_path / "soak.png")
    assert (tmp_path / "soak.png").stat().st_size > 0
