"""supplydkit - for supplyd's system tests: supplyd running in a sandbox
whose ttyS1 carries the supplies' power-good lines, supply 1 on DSR and
supply 2 on DCD, and what it logs and leaves."""

from vyrsandbox import wait_equal, wait_for

SUPPLYD = "/vyr/bin/supplyd"
PORT = "ttyS1"
TONE_BOTH_ON = 0x00640F89
TONE_SUPPLY_OFF = 0x00640254
FLAG_FILES = ("/tmp/_psu1", "/tmp/_psu2")
USAGE = ("Usage: supplyd [-dv] tty\n"
         " -v: verbose mode - Runs in the foreground\n"
         " tty - Serial port for the psu monitoring\n")
LOG_ERR, LOG_INFO = 3, 6
PSU_SHM_KEY = 0x44497030


def supplies(sb, first, second):
    sb.modem(PORT, dsr=first, dcd=second)


def start_daemon(sb, *args, umask=0o022):
    """Starts supplyd in the background as the start-up scripts do; its pid."""
    words = " ".join(args or (PORT,))
    result = sb.run(f"umask {umask:03o}; exec {SUPPLYD} {words}")
    assert (result.returncode, result.stdout) == (0, ""), result
    return wait_for(lambda: sb.pidof("supplyd"), timeout=10, message="no daemon")[0]


def texts(sb):
    return sb.log_texts("supplyd")


def wait_texts(sb, expected, timeout=10):
    """Waits until supplyd has logged exactly the texts expected, in order."""
    return wait_for(lambda: texts(sb) == expected, timeout=timeout,
                    message=f"supplyd logged {texts(sb)}, expected {expected}")


def flag_files(sb):
    return tuple(sb.exists(p) for p in FLAG_FILES)


def wait_effects(sb, record, files, tones, message=""):
    """Waits until the supply record (updated, state; None: not read), the flag
    files and the tones are as expected: supplyd logs a change before it acts
    on it."""
    def effects():
        psu = None if record is None else (sb.psu()["updated"], sb.psu()["state"])
        return psu, flag_files(sb), sb.tones()
    wait_equal(effects, (record, files, tones), timeout=10, message=message)


def block_supply_record(sb):
    """A foreign segment under the supply record's key, too small to attach."""
    sb.block_shm(PSU_SHM_KEY, size=4)
