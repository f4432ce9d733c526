"""Running one function over many mesh files, in parallel.

``map_files(function, paths)`` calls ``function(path)`` once per file in a
pool of processes (or any ``concurrent.futures.Executor``: a
``dask.distributed`` client's ``get_executor()`` runs the same batch on a
cluster) and collects each file's result or error, so that one bad file
never stops the others::

    def area(path):
        return quarvel.surface_area(quarvel.load(path))

    result = map_files(area, "scans/")
    print(result.summary())

The function goes to other processes by pickle, so it must be defined at the
top level of a module (not a lambda, nor a function inside a function, nor
in a notebook), and so must what it returns; meshes pickle.  A batch so
small that starting the processes would cost more than the work runs in
this process instead, one file after another.
"""

from __future__ import annotations

import hashlib
import io
import multiprocessing
import os
import pickle
import shutil
import signal
import sys
import tempfile
import threading
import time
from collections.abc import Callable, Iterable, Iterator
from concurrent.futures import Executor, Future, ProcessPoolExecutor, as_completed
from concurrent.futures.process import BrokenProcessPool
from contextlib import contextmanager, nullcontext
from dataclasses import dataclass, field
from pathlib import Path
from typing import Any, Generic, Protocol, TypeVar

__all__ = ["BatchResult", "PortableError", "WorkerDied", "map_files", "mesh_files", "reason"]

T = TypeVar("T")
PathLike = str | os.PathLike[str]


def mesh_files(folder: PathLike, *, recursive: bool = False) -> list[Path]:
    """The files in `folder` whose suffix names a format that quarvel reads
    (``quarvel.exchange.LOADERS``; any case), sorted; with `recursive`, those
    in its subfolders too (symbolic links to folders are not followed).
    Raises OSError when `folder` cannot be listed."""
    from .exchange import LOADERS

    root = Path(folder)
    if root.exists() and not root.is_dir():
        raise NotADirectoryError(20, "not a folder", str(root))

    def readable(name: str) -> bool:
        return Path(name).suffix.lstrip(".").lower() in LOADERS

    if not recursive:
        with os.scandir(root) as entries:
            return sorted(root / e.name for e in entries if e.is_file() and readable(e.name))

    def fail(error: OSError) -> None:
        raise error

    found: list[Path] = []
    for here, folders, files in os.walk(root, onerror=fail):
        folders.sort()
        found.extend(Path(here) / name for name in files if readable(name))
    return sorted(found)


def reason(path: Path, error: BaseException) -> str:
    """What went wrong with one file, in one line and without repeating the
    file's name where the message already starts with it."""
    if isinstance(error, SystemExit):
        return f"the function called sys.exit({error.code!r})"
    if isinstance(error, OSError) and error.strerror:
        where = str(error.filename) if error.filename is not None else ""
        text = error.strerror if where in ("", str(path)) else f"{where}: {error.strerror}"
    else:
        text = str(error) or type(error).__name__
        prefix = f"{path}: "
        if text.startswith(prefix):
            text = text[len(prefix) :]
    return " ".join(text.split())


@dataclass
class BatchResult(Generic[T]):
    """The outcome of ``map_files``: each file's result, or the exception
    its call raised, in the order the files were given."""

    results: dict[Path, T] = field(default_factory=dict)
    errors: dict[Path, BaseException] = field(default_factory=dict)

    @property
    def ok(self) -> bool:
        """Whether every file succeeded."""
        return not self.errors

    def summary(self) -> str:
        """One line of counts, then one line per failed file with the
        reason."""
        done, failed = len(self.results), len(self.errors)
        total = done + failed
        head = f"{done} of {total} {'file' if total == 1 else 'files'} done"
        if not failed:
            return head
        lines = [f"{head}, {failed} failed:"]
        lines += [f"  {path}: {reason(path, e)}" for path, e in self.errors.items()]
        return "\n".join(lines)


class PortableError(Exception):
    """Stands in for an exception that could not travel back from a worker
    process (its class does not pickle); its message names the original
    type."""


@dataclass(frozen=True)
class _Call(Generic[T]):
    """`function` as a pool runs it.  An exception that would not survive
    the trip back to this process is replaced by a PortableError here: one
    that fails to unpickle on arrival breaks a process pool for every file
    still waiting, not just this one."""

    function: Callable[[Path], T]
    # A folder in which each call marks its file while it runs, so that
    # after a worker died the files it may have been running are known.
    markers: str | None = None

    def __call__(self, path: Path) -> T:
        mark = None if self.markers is None else _marker(self.markers, path)
        if mark is not None:
            open(mark, "wb").close()
        try:
            return self.function(path)
        except (Exception, SystemExit) as e:
            try:
                pickle.loads(pickle.dumps(e))
            except Exception:
                raise PortableError(f"{type(e).__name__}: {e}") from None
            raise
        finally:
            if mark is not None:
                os.unlink(mark)


def _marker(folder: str, path: Path) -> str:
    return os.path.join(folder, hashlib.sha256(os.fsencode(path)).hexdigest()[:32])


class WorkerDied(Exception):
    """The process running the function on this file died (a crash such as
    a segmentation fault, a signal, or ``os._exit``), and did so again when
    the file was run alone."""


class Progress(Protocol):
    """What the work reports to a progress bar."""

    def update(self, n: int = 1) -> object: ...


class _Silent:
    def update(self, n: int = 1) -> object:
        return None


def stderr_is_terminal() -> bool:
    """Whether a progress bar on stderr would be seen, rather than end up in
    a log or a pipe."""
    try:
        return sys.stderr is not None and sys.stderr.isatty()
    except AttributeError, ValueError:  # replaced, or closed
        return False


@contextmanager
def progress_bar(total: int, show: bool, unit: str = "file") -> Iterator[Progress]:
    """A tqdm bar on stderr when `show` and stderr is a terminal, drawn once
    the work has taken a second; otherwise, or without tqdm, nothing."""
    if not (show and stderr_is_terminal()):
        yield _Silent()
        return
    try:
        from tqdm import tqdm
    except ImportError:  # progress is a nicety, never a reason to fail
        yield _Silent()
        return
    bar = tqdm(total=total, unit=unit, file=sys.stderr, delay=1.0, leave=False, dynamic_ncols=True)
    try:
        yield bar
    finally:
        bar.close()


def _ignore_interrupts() -> None:
    """Ctrl-C reaches every process of the terminal's foreground group, but
    is for the parent, which then cancels the batch and ends its workers;
    a worker that took it too would print a traceback of its own.  (Workers
    of a forkserver started elsewhere come without the blocked mask.)"""
    signal.signal(signal.SIGINT, signal.SIG_IGN)


@contextmanager
def _interrupts_held() -> Iterator[None]:
    """A Ctrl-C held back while the pool starts its processes, then raised.

    The processes inherit the blocked signal mask, so a Ctrl-C never reaches
    them, not even while a forkserver still imports the main module, before
    any worker initializer could run.  Blocking it here is not enough for
    this process: a thread of a library (numpy's BLAS) may take the signal,
    and Python then raises KeyboardInterrupt in the main thread all the
    same, half-way through starting a process; so the handler only notes it
    meanwhile."""
    if not hasattr(signal, "pthread_sigmask"):
        yield
        return
    caught: list[int] = []
    main_thread = threading.current_thread() is threading.main_thread()
    if main_thread:  # which alone may set handlers
        handler = signal.signal(signal.SIGINT, lambda number, frame: caught.append(number))
    mask = signal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGINT})
    try:
        yield
    finally:
        signal.pthread_sigmask(signal.SIG_SETMASK, mask)
        if main_thread:
            signal.signal(signal.SIGINT, handler)
    if caught:
        raise KeyboardInterrupt


def _paths(paths: PathLike | Iterable[PathLike]) -> list[Path]:
    if isinstance(paths, (str, os.PathLike)):
        return mesh_files(paths)
    return list(dict.fromkeys(Path(p) for p in paths))


class _MainFinder(pickle.Pickler):
    """Pickles into nothing, noting whether anything is pickled by a
    reference into ``__main__``."""

    def __init__(self) -> None:
        super().__init__(io.BytesIO())
        self.uses_main = False

    def reducer_override(self, obj: object) -> Any:
        if callable(obj) and getattr(obj, "__module__", None) == "__main__":
            self.uses_main = True
        return NotImplemented


def _main_is_importable() -> bool:
    """Whether processes that do not fork can import ``__main__`` again, as
    multiprocessing does for a script or ``python -m``: not at a prompt, in
    ``python -c`` or in a notebook."""
    main = sys.modules.get("__main__")
    spec = getattr(main, "__spec__", None)
    return getattr(spec, "name", None) is not None or getattr(main, "__file__", None) is not None


def _check_picklable(function: object, start_method: str | None) -> None:
    """Refuses, before anything starts, a function that cannot reach the
    processes of a pool that starts them by `start_method`."""
    name = getattr(function, "__qualname__", None) or type(function).__name__
    finder = _MainFinder()
    try:
        finder.dump(function)
    except Exception as e:
        raise TypeError(
            f"map_files runs {name!r} in other processes, so it must pickle: define it at the "
            f"top level of a module, not as a lambda or inside a function ({e}); or pass "
            "executor=concurrent.futures.ThreadPoolExecutor() to run it in threads here"
        ) from None
    if finder.uses_main and start_method != "fork" and not _main_is_importable():
        raise TypeError(
            f"map_files runs {name!r} in other processes, which cannot see what is defined "
            "in an interactive session (a notebook, a prompt, python -c): define it in a "
            "module and import it from there, or pass "
            "executor=concurrent.futures.ThreadPoolExecutor() to run it in threads here"
        )


# What starting a pool costs before its first file is done: the processes and
# their first import of quarvel and numpy, as bench/bench_batch.py measures it
# (0.3 s for one process to 0.5 s for two on a 2-core machine, with one or a
# few small files).
_POOL_START_S = 0.5


def _run_here(
    call: Callable[[Path], T],
    files: list[Path],
    done: dict[Path, T],
    failed: dict[Path, BaseException],
    bar: Progress,
) -> list[Path]:
    """Calls `call` for the files in this process for as long as the rest of
    them would take less time here than in a pool of processes, judged by the
    time taken so far; returns the files left for a pool."""
    cores = os.process_cpu_count() or 1
    start = time.perf_counter()
    for k, path in enumerate(files):
        left = len(files) - k
        workers = min(left, cores)
        if k and workers > 1:
            per_file = (time.perf_counter() - start) / k
            # a pool of w processes: its start, then the rest at w at once
            if per_file * left > _POOL_START_S + per_file * left / workers:
                return files[k:]
        try:
            done[path] = call(path)
        except (Exception, SystemExit) as e:  # sys.exit in one file ends only that file
            failed[path] = e
        bar.update()
    return []


def map_files(
    function: Callable[[Path], T],
    paths: PathLike | Iterable[PathLike],
    *,
    executor: Executor | None = None,
    progress: bool = True,
) -> BatchResult[T]:
    """Calls ``function(path)`` for every file and collects what each call
    returned or raised.

    `paths` is an iterable of file paths (repeats run once) or a folder,
    whose mesh files are those of ``mesh_files(folder)``.  `executor` runs
    the calls: by default a ``ProcessPoolExecutor`` with one process per
    core this process may use, created and shut down here, unless the files
    would be done sooner in this process (judged by the time the first take
    here, against what starting the processes costs); a
    ``dask.distributed`` client's ``client.get_executor()`` runs them on its
    cluster.  An exception raised by one call (``SystemExit`` too) is that
    file's entry in ``errors`` and the others go on; an interrupt (Ctrl-C)
    cancels the files not yet started and propagates.  When a worker of the
    default pool dies (a crash, a signal, ``os._exit``), taking the pool
    down, the files it took down run again on fresh processes, once; a file
    that kills its worker again gets a ``WorkerDied`` error.  With `progress`, a bar on stderr
    counts the files when stderr is a terminal."""
    given = _paths(paths)
    if not given:
        return BatchResult()
    if executor is None:
        _check_picklable(function, multiprocessing.get_start_method())
    elif isinstance(executor, ProcessPoolExecutor):
        context = getattr(executor, "_mp_context", None)  # None: the default's
        method = context.get_start_method() if context is not None else None
        _check_picklable(function, method or multiprocessing.get_start_method())
    done: dict[Path, T] = {}
    failed: dict[Path, BaseException] = {}
    with progress_bar(len(given), progress) as bar:
        files = _run_here(_Call(function), given, done, failed, bar) if executor is None else given
        if files:
            _run_in_pool(function, files, executor, done, failed, bar)
    # in the order given, not the order of finishing
    return BatchResult(
        results={p: done[p] for p in given if p in done},
        errors={p: failed[p] for p in given if p in failed},
    )


def _run_in_pool(
    function: Callable[[Path], T],
    files: list[Path],
    executor: Executor | None,
    done: dict[Path, T],
    failed: dict[Path, BaseException],
    bar: Progress,
) -> None:
    own = executor is None
    if executor is None:
        executor = _pool(len(files))
    markers = tempfile.mkdtemp(prefix="quarvel-batch-") if own else None
    live: list[Executor] = [executor]
    try:
        call = _Call(function, markers)
        lost = _run(executor, call, files, own, done, failed, bar)
        while lost:
            # A worker died, and the pool with it: every file it had not
            # finished failed.  Those that were running when it died run
            # again alone, each in a pool of its own, so that one that
            # kills its worker again is named; the others never started
            # and run again together on a fresh pool.
            assert markers is not None
            started = [p for p in lost if os.path.exists(_marker(markers, p))]
            for p in started:
                os.unlink(_marker(markers, p))
            if not started:  # the pool broke before any file began: nothing to retry
                failed.update((p, e) for p, e in lost.items())
                break
            alone = {p: _pool(1) for p in started}
            live[:] = list(alone.values())
            for p, pool in alone.items():
                again = _run(pool, call, [p], True, done, failed, bar)
                for q in again:
                    failed[q] = WorkerDied(
                        "the worker process running the function on this file died "
                        "(a crash, a signal or os._exit), and again when run alone"
                    )
                pool.shutdown(wait=True)
            rest = [p for p in lost if p not in alone]
            if not rest:
                break
            live[:] = [_pool(len(rest))]
            lost = _run(live[0], call, rest, True, done, failed, bar)
    except BaseException:
        if own:
            for running in live:
                assert isinstance(running, ProcessPoolExecutor)
                running.terminate_workers()  # not waiting for the files under way
        raise
    finally:
        if own:
            for used in live:
                used.shutdown(wait=True, cancel_futures=True)
        if markers is not None:
            shutil.rmtree(markers, ignore_errors=True)


def _pool(files: int) -> ProcessPoolExecutor:
    return ProcessPoolExecutor(
        max_workers=min(files, os.process_cpu_count() or 1), initializer=_ignore_interrupts
    )


def _run(
    executor: Executor,
    call: _Call[T],
    files: list[Path],
    own: bool,
    done: dict[Path, T],
    failed: dict[Path, BaseException],
    bar: Progress,
) -> dict[Path, BaseException]:
    """Runs `call` on `files`, filling `done` and `failed`; returns the files
    lost to a broken process pool, with its error.  An interrupt cancels
    the files not yet started and propagates."""
    futures: dict[Future[T], Path] = {}
    lost: dict[Path, BaseException] = {}
    try:
        # a pool starts its processes as work is submitted
        with _interrupts_held() if own else nullcontext():
            for path in files:
                futures[executor.submit(call, path)] = path
        for future in as_completed(futures):
            path = futures[future]
            try:
                done[path] = future.result()
            except BrokenProcessPool as e:
                if own:  # retried by the caller
                    lost[path] = e
                    continue
                failed[path] = e
            except (Exception, SystemExit) as e:  # sys.exit in one file ends only that file
                failed[path] = e
            bar.update()
    except BaseException:
        for future in futures:
            future.cancel()
        raise
    return lost
