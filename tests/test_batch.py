"""quarvel.batch: one function over many files, in a process pool, in any
executor and on a dask cluster, with each file's result or error."""

import os
import pickle
import time
from concurrent.futures import ProcessPoolExecutor, ThreadPoolExecutor
from pathlib import Path

import pytest

import quarvel as qv
from quarvel import batch
from quarvel.batch import BatchResult, PortableError, map_files, mesh_files
from quarvel.exchange import MeshFileError


def area(path):
    """What a batch typically does: read, measure."""
    return qv.surface_area(qv.load(path))


class Stubborn(Exception):
    """An exception that pickles but cannot be unpickled (its constructor
    wants two arguments, pickle gives it one)."""

    def __init__(self, a, b):
        super().__init__(f"{a} and {b}")


def stubborn_for_broken(path):
    if path.name.startswith("broken"):
        raise Stubborn("no", "way")
    return path.name


def convert_to_ply(path):
    mesh = qv.load(path)
    return qv.save(mesh, path.with_suffix(".ply"))


@pytest.fixture
def pool_always(monkeypatch):
    """Every file to the pool, however small the batch."""
    monkeypatch.setattr(batch, "_run_here", lambda call, files, *rest: files)


@pytest.fixture
def folder(tmp_path):
    """Three meshes of known areas, a malformed file, a text file and a
    subfolder with a mesh."""
    qv.save(qv.create_cube(1.0), tmp_path / "cube.obj")
    qv.save(qv.create_cube(2.0), tmp_path / "big.PLY")
    qv.save(qv.create_plane(2.0), tmp_path / "plane.glb")
    (tmp_path / "broken.obj").write_text("v 0 0 0\nf 1 2 3\n")
    (tmp_path / "notes.txt").write_text("not a mesh\n")
    (tmp_path / "deeper").mkdir()
    qv.save(qv.create_cube(3.0), tmp_path / "deeper" / "cube3.obj")
    return tmp_path


def test_mesh_files_by_suffix(folder):
    names = [p.relative_to(folder).as_posix() for p in mesh_files(folder)]
    assert names == ["big.PLY", "broken.obj", "cube.obj", "plane.glb"]
    deep = [p.relative_to(folder).as_posix() for p in mesh_files(folder, recursive=True)]
    assert deep == ["big.PLY", "broken.obj", "cube.obj", "deeper/cube3.obj", "plane.glb"]


@pytest.mark.parametrize(
    "where, error", [("missing", FileNotFoundError), ("cube.obj", NotADirectoryError)]
)
def test_mesh_files_of_what_is_no_folder(folder, where, error):
    with pytest.raises(error):
        mesh_files(folder / where)


def test_a_bad_file_among_good_ones(folder):
    result = map_files(area, folder, progress=False)
    assert not result.ok
    assert result.results == {
        folder / "big.PLY": pytest.approx(24.0),
        folder / "cube.obj": pytest.approx(6.0),
        folder / "plane.glb": pytest.approx(4.0),
    }
    assert list(result.errors) == [folder / "broken.obj"]
    assert isinstance(result.errors[folder / "broken.obj"], MeshFileError)
    summary = result.summary().splitlines()
    assert summary[0] == "3 of 4 files done, 1 failed:"
    # the file once, then the reader's reason
    assert summary[1].startswith(f"  {folder / 'broken.obj'}: line 2: ")
    assert summary[1].count("broken.obj") == 1


def test_results_in_the_order_given_and_repeats_once(folder):
    paths = [folder / "plane.glb", str(folder / "cube.obj"), folder / "plane.glb"]
    result = map_files(area, paths, progress=False)
    assert list(result.results) == [folder / "plane.glb", folder / "cube.obj"]
    assert result.ok and result.summary() == "2 of 2 files done"


def test_missing_files_are_errors_of_their_own(folder):
    result = map_files(area, [folder / "cube.obj", folder / "gone.obj"], progress=False)
    assert list(result.results) == [folder / "cube.obj"]
    assert isinstance(result.errors[folder / "gone.obj"], FileNotFoundError)
    assert result.summary().endswith("gone.obj: No such file or directory")


def test_an_exception_that_cannot_come_back_does_not_break_the_pool(folder, pool_always):
    # unpickling Stubborn here would fail and take the whole pool down
    result = map_files(stubborn_for_broken, folder, progress=False)
    assert sorted(result.results.values()) == ["big.PLY", "cube.obj", "plane.glb"]
    error = result.errors[folder / "broken.obj"]
    assert isinstance(error, PortableError) and str(error) == "Stubborn: no and way"


def test_meshes_come_back_from_the_pool(folder, pool_always):
    result = map_files(qv.load, [folder / "cube.obj", folder / "plane.glb"], progress=False)
    cube = result.results[folder / "cube.obj"]
    assert isinstance(cube, qv.Mesh) and (cube.vertex_count, cube.face_count) == (24, 6)


def test_files_written_by_the_workers(folder, pool_always):
    result = map_files(
        convert_to_ply, [folder / "cube.obj", folder / "deeper" / "cube3.obj"], progress=False
    )
    assert result.ok
    assert qv.surface_area(qv.load(folder / "deeper" / "cube3.ply")) == pytest.approx(54.0)


def test_a_function_that_cannot_pickle_is_refused_at_once(folder):
    with pytest.raises(TypeError, match="must pickle"):
        map_files(lambda p: p, folder, progress=False)


def pid_after(path):
    time.sleep(float(path.stem.split("_")[1]))
    return os.getpid()


@pytest.mark.parametrize("seconds, here", [(0.0, True), (0.4, False)])
def test_a_batch_too_small_for_a_pool_runs_here(tmp_path, seconds, here):
    if not here and (os.process_cpu_count() or 1) < 2:
        pytest.skip("a pool is never faster on one core")
    paths = [tmp_path / f"f{k}_{seconds}.obj" for k in range(6)]
    result = map_files(pid_after, paths, progress=False)
    pids = set(result.results.values())
    assert len(result.results) == 6
    # the first file runs here and shows how long the others would take
    assert (pids == {os.getpid()}) if here else (os.getpid() in pids and len(pids) > 1)


def test_small_batches_run_here_as_they_would_in_a_pool(folder):
    result = map_files(stubborn_for_broken, folder, progress=False)
    assert isinstance(result.errors[folder / "broken.obj"], PortableError)
    assert sorted(result.results.values()) == ["big.PLY", "cube.obj", "plane.glb"]


INTERACTIVE = """
import os, sys
from concurrent.futures import ThreadPoolExecutor
import quarvel as qv
from quarvel.batch import map_files

def area(path):
    return qv.surface_area(qv.load(path))

paths = [qv.save(qv.create_cube(), os.path.join(sys.argv[1], f"{k}.obj")) for k in range(3)]
try:
    map_files(area, paths, progress=False)
except TypeError as e:
    print(e)
print(map_files(area, paths, executor=ThreadPoolExecutor(2), progress=False).summary())
"""


def test_a_function_defined_interactively_is_refused_with_the_reason(tmp_path):
    import subprocess
    import sys

    result = subprocess.run(
        [sys.executable, "-c", INTERACTIVE, str(tmp_path)],
        capture_output=True,
        text=True,
        timeout=120,
    )
    assert result.returncode == 0, result.stderr
    assert result.stdout.splitlines() == [
        "map_files runs 'area' in other processes, which cannot see what is defined in an "
        "interactive session (a notebook, a prompt, python -c): define it in a module and "
        "import it from there, or pass executor=concurrent.futures.ThreadPoolExecutor() to "
        "run it in threads here",
        "3 of 3 files done",
    ]


def test_any_executor(folder):
    # threads need no pickling, so a lambda will do
    with ThreadPoolExecutor(2) as pool:
        result = map_files(lambda p: p.stat().st_size, folder, executor=pool, progress=False)
    assert set(result.results) == {
        folder / "big.PLY",
        folder / "broken.obj",
        folder / "cube.obj",
        folder / "plane.glb",
    }


def test_a_given_executor_stays_open(folder):
    with ProcessPoolExecutor(1) as pool:
        map_files(area, [folder / "cube.obj"], executor=pool, progress=False)
        assert pool.submit(area, folder / "cube.obj").result() == pytest.approx(6.0)


def test_nothing_to_do(tmp_path):
    result = map_files(area, tmp_path, progress=False)
    assert result.ok and result.results == {} and result.summary() == "0 of 0 files done"


def test_no_progress_bar_where_no_one_sees_it(folder, capsys):
    map_files(area, [folder / "cube.obj"], progress=True)
    assert capsys.readouterr() == ("", "")


def test_a_result_pickles():
    result = BatchResult(results={Path("a.obj"): 1.0}, errors={Path("b.obj"): ValueError("x")})
    again = pickle.loads(pickle.dumps(result))
    assert again.results == result.results and again.summary() == result.summary()


def test_on_a_dask_cluster(folder):
    distributed = pytest.importorskip(
        "distributed", reason="dask.distributed is not installed (pip install 'dask[distributed]')"
    )
    with distributed.LocalCluster(
        n_workers=2, threads_per_worker=1, processes=True, dashboard_address=None
    ) as cluster:
        with distributed.Client(cluster) as client:
            result = map_files(qv.load, folder, executor=client.get_executor(), progress=False)
    assert list(result.errors) == [folder / "broken.obj"]
    assert isinstance(result.errors[folder / "broken.obj"], MeshFileError)
    meshes = result.results
    assert [m.face_count for m in meshes.values()] == [6, 6, 2]  # glTF holds triangles
    assert "broken.obj: line 2" in result.summary()


def crash_on_bad(path):
    """Kills its own process for files named bad*, by signal or os._exit."""
    import os
    import signal
    import time

    if path.name.startswith("bad_segv"):
        os.kill(os.getpid(), signal.SIGSEGV)
    if path.name.startswith("bad_exit"):
        os._exit(3)
    if path.name.startswith("quit"):
        raise SystemExit(4)
    time.sleep(0.05)  # others are under way when a worker dies
    return path.name


@pytest.mark.parametrize("killer", ["bad_segv.obj", "bad_exit.obj"])
def test_a_dead_worker_costs_only_its_own_file(tmp_path, killer, pool_always):
    names = [f"f{k}.obj" for k in range(7)]
    names.insert(3, killer)
    paths = [tmp_path / n for n in names]
    result = map_files(crash_on_bad, paths, progress=False)
    assert list(result.errors) == [tmp_path / killer]
    assert "died" in str(result.errors[tmp_path / killer])
    assert type(result.errors[tmp_path / killer]).__name__ == "WorkerDied"
    assert result.results == {p: p.name for p in paths if p.name != killer}


def test_sys_exit_in_one_file_is_that_files_error(tmp_path):
    paths = [tmp_path / n for n in ("a.obj", "quit.obj", "b.obj")]
    for executor in (None, ThreadPoolExecutor(2)):
        result = map_files(crash_on_bad, paths, executor=executor, progress=False)
        assert list(result.results) == [paths[0], paths[2]]
        assert isinstance(result.errors[paths[1]], SystemExit)
        assert "sys.exit(4)" in result.summary()
