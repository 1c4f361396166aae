"""Writing the workflow's files so that no reader ever sees half of one."""

import contextlib
import errno
import os
import shutil


def write_atomically(path, text):
    """Writes `text` (str or bytes) to `path` through a hidden temporary name beside it, renamed
    over `path` once complete."""
    folder, name = os.path.split(path)
    os.makedirs(folder or ".", exist_ok=True)
    partial = os.path.join(folder, ".%s.%d.partial" % (name, os.getpid()))
    try:
        if isinstance(text, bytes):
            with open(partial, "wb") as out:
                out.write(text)
        else:
            with open(partial, "w", encoding="utf-8", newline="") as out:
                out.write(text)
        os.replace(partial, path)
    finally:
        if os.path.lexists(partial):
            os.unlink(partial)


def link_or_copy(source, target):
    """Puts `source` at `target` as a hard link (copied only across file systems), complete under
    its name at once: the link is made under a hidden name and renamed over `target`."""
    if os.path.exists(target) and os.path.samefile(source, target):
        return
    folder, name = os.path.split(target)
    os.makedirs(folder or ".", exist_ok=True)
    partial = os.path.join(folder, ".%s.%d.partial" % (name, os.getpid()))
    if os.path.lexists(partial):
        os.unlink(partial)
    try:
        os.link(source, partial)
    except OSError as error:
        if error.errno not in (errno.EXDEV, errno.EPERM, errno.EMLINK):
            raise
        shutil.copyfile(source, partial)
    os.replace(partial, target)


def hold_lock(lock_path, wait=True):
    """The lock of the file at `lock_path` (created if missing), held by this process until the
    returned file is closed or the process ends, however it ends: the lock is the kernel's
    (flock), so a process that was killed leaves none behind. Waits for another holder, or with
    `wait` False returns None when another process holds it."""
    import fcntl

    os.makedirs(os.path.dirname(lock_path) or ".", exist_ok=True)
    lock = open(lock_path, "a+")
    try:
        fcntl.flock(lock, fcntl.LOCK_EX | (0 if wait else fcntl.LOCK_NB))
    except BlockingIOError:
        lock.close()
        return None
    except BaseException:
        lock.close()
        raise
    return lock


@contextlib.contextmanager
def exclusive(lock_path):
    """Held by one job at a time: a job of a Snakemake that was killed may still run, and its
    successor waits for it rather than write beside it."""
    lock = hold_lock(lock_path)
    try:
        yield
    finally:
        lock.close()
