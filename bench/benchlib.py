# SPDX-License-Identifier: LGPL-2.1-or-later
"""What the benchmark scripts of bench/ share: the release builds, the
measured commands and their devices, running and measuring a program
(callgrind's counts, peak memory, wall time, medians), the budgets of the
tool against the floor, the tables, and writing a script's tables into
bench/results.md between its own marker comments."""


import collections
import datetime
import fcntl
import json
import os
import platform
import re
import shlex
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
# The folder of the release builds and of the work files, nothing in the
# source tree but the README's build folder: meson test gives the build
# folder that runs the check (--builds), so that two builds can run it at
# once.
FOLDER = ROOT / "build" / "bench-builds"
WORK = FOLDER / "work"

RATIO_BUDGET = 1.05
# The tool's own instructions at most, per command and per table row: its
# cost when these budgets were set, which it may not grow past.
OWN_BUDGET = 85_000
ROW_BUDGET = 5_000
# Full RELRO binds eagerly: every import of the tool is resolved at start,
# where lazy binding resolved only those that a run calls. Measured with
# callgrind against lazily bound builds, that costs the tool at most 27,380
# instructions more than it costs the floor (native -Os, no option; see
# "Hardening" in bench/results.md). The budget per command takes it once.
EAGER_BINDING_INSTRUCTIONS = 27_380
# The hardened stripped armhf -Os tool takes 21,948 bytes: its writable
# segment starts where the RELRO part ends on the 20 KiB page boundary.
# Another page of code and read-only data would put it near 26 KiB.
# The AArch64 -Os tool, built the same way, takes 67,560 bytes: its linker
# aligns the end of the RELRO part to the 64 KiB maximum page size, so the
# writable segment starts just below 64 KiB, and its 16 bytes of .data and
# the section headers follow. Only when the first segment and the RELRO
# part outgrow 64 KiB (27,760 bytes now) does the file move on to some
# 132 KiB, which fails the budget.
SIZE_BUDGETS = {"armhf": 24 * 1024, "aarch64": 68 * 1024}
INPUT_COUNT = 1000

# The call that connects to the simulator, which reads and types the device
# file, and the parse that reading it takes.
SIM_START_UP = "kiv_system_new"
DEVICE_PARSE = "sim_device_parse_named_text"
# The dynamic loader's work before main: loading and relocating the
# libraries, then running their constructors.
LOADING = ("_dl_start", "_dl_init")

PROGRAMS = ("tool", "floor")

Build = collections.namedtuple("Build", "machine optimization")
# The cross machines: the prefix of their toolchain's programs; each has its
# cross file, cross/MACHINE.ini.
CROSS_MACHINES = {"armhf": "arm-linux-gnueabihf", "aarch64": "aarch64-linux-gnu"}
BUILDS = [Build(machine, optimization) for machine in ("native", *CROSS_MACHINES)
          for optimization in ("2", "s")]

# The device, the tool's arguments, the floor's command, and whether the run
# changes the device.
Command = collections.namedtuple("Command", "device tool_args floor_command writes")
COMMANDS = [
    Command("default", (), "none", False),
    Command("default", ("--list",), "list", False),
    Command("inputs", ("--list",), "list", False),
    Command("default", ("-I", "--json"), "info-json", False),
    Command("default", ("-S", "--select", "framerate,wdr_mode,rotation"), "settings-select",
            False),
    Command("default", ("-f", "25", "-S"), "framerate-settings", True),
]


def build_name(build):
    return f"{build.machine} -O{build.optimization}"


def build_dir(build):
    return FOLDER / f"{build.machine}-O{build.optimization}"


def add_builds_option(parser):
    """--builds, the folder of the release builds and work files."""
    parser.add_argument("--builds", type=Path, default=FOLDER,
                        help="folder of the release builds and work files "
                             "(default: build/bench-builds of the source tree)")


def use_folder(folder):
    """Puts the release builds and the work files into folder."""
    global FOLDER, WORK
    FOLDER = folder.resolve()
    WORK = FOLDER / "work"


def parse_with_builds(parser):
    """The settings of parser with --builds added, its folder in use and made."""
    add_builds_option(parser)
    settings = parser.parse_args()
    use_folder(settings.builds)
    WORK.mkdir(parents=True, exist_ok=True)
    return settings


def tool_path(build):
    return build_dir(build) / "util" / "kiv-input-ctrl" / "kiv-input-ctrl"


def floor_path(build):
    return build_dir(build) / "bench" / "floor"


def compile_build(build):
    """Sets up and builds one release build, logging to the work folder.
    The budgets' checks run side by side on the same builds: one process at
    a time builds in the folder, and the next finds nothing left to build."""
    options = ["-Ddebug=false", f"-Doptimization={build.optimization}",
               "-Dtests=false", "-Dwerror=true"]
    if build.machine in CROSS_MACHINES:
        options.append(f"--cross-file={ROOT / 'cross' / build.machine}.ini")
    log = WORK / f"build-{build.machine}-O{build.optimization}.log"
    with open(FOLDER / "build.lock", "w") as lock, open(log, "w") as output:
        fcntl.flock(lock, fcntl.LOCK_EX)
        built = subprocess.run([ROOT / "scripts" / "build.sh", build_dir(build), *options],
                               cwd=ROOT, stdout=output, stderr=subprocess.STDOUT)
    if built.returncode != 0:
        sys.exit(f"bench/run: building {build_name(build)} failed:\n{log.read_text()}")


def program_wrapper(build):
    """What starts a program of the build: nothing natively, qemu-user for
    a cross build (the wrapper that its cross file names)."""
    return shlex.split((build_dir(build) / "bench" / "program-wrapper.txt").read_text())


# --- Device files ---------------------------------------------------------

def default_device():
    return json.loads((ROOT / "sim" / "devices" / "default.json").read_text())


def inputs_device(count):
    """The default device with count inputs, copies of the default's."""
    default = default_device()
    shapes = default["inputs"]
    return dict(default, inputs=[dict(shapes[number % len(shapes)], id=number)
                                 for number in range(count)])


def device_text(device):
    return json.dumps(device, indent=2) + "\n"


def write_devices():
    """The three-input default device, and one with INPUT_COUNT inputs made
    of copies of the default's inputs."""
    for name, device in (("default", default_device()), ("inputs", inputs_device(INPUT_COUNT))):
        (WORK / f"{name}.json").write_text(device_text(device))


class Device:
    """A private copy of a device file, so that runs that change the device
    start from the same text for tool and floor."""

    def __init__(self, name):
        self.folder = Path(tempfile.mkdtemp(prefix=f"{name}-", dir=WORK))
        self.path = self.folder / "device.json"
        shutil.copyfile(WORK / f"{name}.json", self.path)

    def environment(self):
        # The C library's heap checks (which meson test turns on) cost
        # instructions per allocation and would measure the allocator.
        environment = {key: value for key, value in os.environ.items()
                       if not key.startswith(("KIV_SIM_", "MALLOC_"))}
        environment["KIV_SIM_DEVICE"] = str(self.path)
        environment["XDG_STATE_HOME"] = str(self.folder)
        return environment

    def remove(self):
        shutil.rmtree(self.folder)


# --- Running ----------------------------------------------------------------

def command_line(build, program, command):
    if program == "tool":
        return [*program_wrapper(build), str(tool_path(build)), *command.tool_args]
    return [*program_wrapper(build), str(floor_path(build)), "--command", command.floor_command]


def run_once(line, environment, prefix=()):
    ran = subprocess.run([*prefix, *line], env=environment, stdout=subprocess.DEVNULL,
                         stderr=subprocess.PIPE, text=True)
    if ran.returncode != 0:
        sys.exit(f"bench/run: {shlex.join(line)} failed ({ran.returncode}):\n{ran.stderr}")


def warm_up(lines, environment):
    """One unmeasured run of each program: caches are filled, and a device
    that the command changes has reached the state every later run sees."""
    for line in lines:
        run_once(line, environment)


class Profile:
    """What one callgrind run counted: the total; per function the calls it
    received and their inclusive cost; per object (program or library) the
    instructions executed in it; and the inclusive cost of the calls that
    the measured program makes into the libraries, by callee."""

    # The C start-up calls main: its cost is the whole run.
    START_UP = re.compile(r"__libc_start_main")

    def __init__(self, path, program):
        self.total = 0
        self.calls = collections.Counter()
        self.inclusive = collections.Counter()
        self.self_by_object = collections.Counter()
        self.program_calls = collections.Counter()
        self.program_call_counts = collections.Counter()
        self.program = program
        self._read(path, program)

    def _read(self, path, program):
        # Compressed names: "(id) name" defines an id, "(id)" repeats it;
        # objects, files and functions count ids apart.
        spaces = {"ob": {}, "fl": {}, "fn": {}}
        space_of = {"ob": "ob", "cob": "ob", "fn": "fn", "cfn": "fn",
                    "fl": "fl", "fi": "fl", "fe": "fl", "cfi": "fl", "cfl": "fl"}

        def name(kind, text):
            match = re.match(r"\((\d+)\)(?: (.*))?$", text)
            if not match:
                return text
            names = spaces[space_of[kind]]
            if match.group(2) is not None:
                names[match.group(1)] = match.group(2)
            return names[match.group(1)]

        callees_of = collections.defaultdict(set)
        calls_out = collections.Counter()
        counts_out = collections.Counter()
        current_object = function = callee = callee_object = None
        in_call = False
        with open(path) as profile:
            for line in profile:
                line = line.rstrip("\n")
                kind, equals, value = line.partition("=")
                if equals and kind in space_of:
                    named = name(kind, value)
                    if kind == "ob":
                        current_object = named
                    elif kind == "fn":
                        function, callee_object = named, None
                    elif kind == "cob":
                        callee_object = named
                    elif kind == "cfn":
                        callee = named
                elif kind == "calls" and equals:
                    count = int(value.split()[0])
                    self.calls[callee] += count
                    callees_of[function].add(callee)
                    in_call = True
                elif line.startswith("summary:"):
                    self.total = int(line.split()[1])
                elif line[:1] and (line[0].isdigit() or line[0] in "+-*"):
                    cost = int(line.split()[1])
                    if in_call:
                        self.inclusive[callee] += cost
                        leaves_program = (current_object == program and
                                          callee_object not in (None, program))
                        if leaves_program and not self.START_UP.match(callee):
                            calls_out[callee] += cost
                            counts_out[callee] += count
                        callee_object = None
                    else:
                        self.self_by_object[current_object] += cost
                    in_call = False

        # Calls through stubs that callgrind does not know as PLT entries
        # show as calls of an address: name them after the stub's one callee.
        for callee, cost in calls_out.items():
            targets = callees_of.get(callee, ())
            named = next(iter(targets)) if callee.startswith("0x") and len(targets) == 1 else callee
            self.program_calls[named] += cost
            self.program_call_counts[named] += counts_out[callee]

    def self_by_place(self):
        """Instructions executed per object: "the program" or a library's
        file name."""
        places = collections.Counter()
        for place, cost in self.self_by_object.items():
            places["the program" if place == self.program else Path(place).name] += cost
        return places


def profile(build, program, command, environment):
    output = (WORK / f"callgrind-{build.machine}-O{build.optimization}-{program}-"
                     f"{command.floor_command}-{command.device}.out")
    line = command_line(build, program, command)
    run_once(line, environment, ["valgrind", "--tool=callgrind", "--quiet",
                                 f"--callgrind-out-file={output}"])
    return Profile(output, line[0])


# The processor that the runs measured for their peak memory are held to.
MEMORY_CPU = min(os.sched_getaffinity(0))


def peak_memory_kib(line, environment):
    """Maximum resident set size of one run, in KiB. Address randomisation
    is off (setarch -R execs the program in its own process): with it, the
    same run touches a varying number of pages, and the medians of tool and
    floor moved by 3 % from one bench/run to the next. The run is held to
    one processor (taskset): the kernel counts a process's resident pages
    per processor and takes the peak from what the processors have passed
    on to the total, each holding back fewer than a batch (32 pages of each
    kind here). A run that sleeps, as a change does while it flushes the
    device file, may wake on another processor, and then what is held back
    varies: the peak of `-f 25 -S` took two or three values 128 to 156 KiB
    apart, and the ratio of the medians of 11 runs went from 0.963 to 1.047.
    Held to one processor, every run gives the same peak."""
    report = WORK / "time.txt"
    run_once(line, environment, ["/usr/bin/time", "-f", "%M", "-o", str(report),
                                 "taskset", "--cpu-list", str(MEMORY_CPU), "setarch", "-R"])
    return int(report.read_text().split()[-1])


def wall_time_ms(line, environment):
    start = time.perf_counter()
    run_once(line, environment)
    return (time.perf_counter() - start) * 1000


def medians(measure_one, lines, environment, runs):
    """The median of many runs of each line. The lines take turns, in the
    other order every second round, so that neither the machine's moods nor
    going first favours one of them."""
    figures = [[] for _ in lines]
    for round_number in range(runs):
        turns = list(zip(lines, figures))
        for line, series in turns if round_number % 2 == 0 else reversed(turns):
            series.append(measure_one(line, environment))
    return [statistics.median(series) for series in figures]


# --- Measuring ----------------------------------------------------------------

def measure_command(build, command, settings):
    """Tool and floor on one command; a dictionary of figures per program."""
    device = Device(command.device)
    environment = device.environment()
    lines = [command_line(build, program, command) for program in PROGRAMS]
    warm_up(lines, environment)
    figures = {program: {} for program in PROGRAMS}
    counting = build.machine == "native"
    if counting:
        for program in PROGRAMS:
            figures[program]["profile"] = profile(build, program, command, environment)
    measured = [("memory", peak_memory_kib, settings.memory_runs)] if counting else []
    if not settings.check:
        measured.append(("wall", wall_time_ms, settings.runs if counting else settings.qemu_runs))
    for key, measure_one, runs in measured:
        for program, figure in zip(PROGRAMS, medians(measure_one, lines, environment, runs)):
            figures[program][key] = figure
    device.remove()
    return figures


def needed_libraries(binary):
    dynamic = subprocess.run(["readelf", "-d", str(binary)], capture_output=True, text=True,
                             check=True).stdout
    return re.findall(r"\(NEEDED\).*\[(.*)\]", dynamic)


def needs_only_allowed(binary):
    return subprocess.run([ROOT / "tests" / "check-needed.sh", binary],
                          stdout=subprocess.DEVNULL).returncode == 0


def binutil(build, name):
    prefix = CROSS_MACHINES.get(build.machine)
    return f"{prefix}-{name}" if prefix else name


def stripped_size(build, binary):
    """The size of the stripped file, alignment padding included: what the
    binary takes in flash."""
    stripped = WORK / f"{binary.name}-{build.machine}-O{build.optimization}.stripped"
    subprocess.run([binutil(build, "strip"), "-o", str(stripped), str(binary)], check=True)
    return stripped.stat().st_size


def loaded_size(build, binary):
    """Code and data, without the file's padding: what the compiler made."""
    sizes = subprocess.run([binutil(build, "size"), str(binary)], capture_output=True, text=True,
                           check=True).stdout.splitlines()[1].split()
    return int(sizes[0]) + int(sizes[1])


def measure(settings):
    results = {}
    for build in BUILDS:
        print(f"bench/run: building {build_name(build)}", file=sys.stderr)
        compile_build(build)
        results[build] = {
            "commands": {},
            "needed": needed_libraries(tool_path(build)),
            "needed_ok": needs_only_allowed(tool_path(build)),
            "size": {program: stripped_size(build, path(build))
                     for program, path in (("tool", tool_path), ("floor", floor_path))},
            "loaded": loaded_size(build, tool_path(build)),
        }
        for command in COMMANDS:
            print(f"bench/run: {build_name(build)}: {command_label(command)}", file=sys.stderr)
            results[build]["commands"][command] = measure_command(build, command, settings)
    return results


# --- Judging ------------------------------------------------------------------

def ratio(figures, key):
    return figures["tool"][key] / figures["floor"][key]


def instructions(figures, program):
    return figures[program]["profile"].total


def own_instructions(figures):
    """What the tool executes beyond the floor on one command."""
    return instructions(figures, "tool") - instructions(figures, "floor")


def per_row(result, program):
    """The instructions that one more input costs the program in the list
    commands (its share of the device file, its row)."""
    small, large = [figures for command, figures in result["commands"].items()
                    if command.floor_command == "list"]
    return (instructions(large, program) - instructions(small, program)) / (INPUT_COUNT - 3)


def own_per_row(result):
    return per_row(result, "tool") - per_row(result, "floor")


def instruction_ratio(figures):
    return instructions(figures, "tool") / instructions(figures, "floor")


def instruction_failures(build, result):
    """The instruction budgets of one build's counts: the tool's own
    instructions on every command of the default device, and per row of
    the input table (bench/arm-instructions holds the ARM builds to them)."""
    failures = []
    allowed = OWN_BUDGET + EAGER_BINDING_INSTRUCTIONS
    for command, figures in result["commands"].items():
        own = own_instructions(figures)
        if command.device == "default" and own > allowed:
            failures.append(f"{build_name(build)}, {command_label(command)}: the tool's own "
                            f"instructions {own:,}, more than {allowed:,}")
    row = own_per_row(result)
    if row > ROW_BUDGET:
        failures.append(f"{build_name(build)}: the tool's own instructions per row "
                        f"{row:,.0f}, more than {ROW_BUDGET:,}")
    return failures


def budget_failures(results):
    failures = []
    for build, result in results.items():
        if not result["needed_ok"]:
            failures.append(f"{build_name(build)}: the tool needs {', '.join(result['needed'])}")
        if build.machine == "native":
            failures += instruction_failures(build, result)
        for command, figures in result["commands"].items():
            where = f"{build_name(build)}, {command_label(command)}"
            if "profile" in figures["floor"]:
                parses = figures["floor"]["profile"].calls[DEVICE_PARSE]
                if not command.writes and parses != 1:
                    failures.append(f"{where}: the simulator parsed the device file {parses} times")
            if build.machine == "native" and ratio(figures, "memory") > RATIO_BUDGET:
                failures.append(f"{where}: peak memory {ratio(figures, 'memory'):.3f}x the floor")
    for machine, budget in SIZE_BUDGETS.items():
        size = results[Build(machine, "s")]["size"]["tool"]
        if size > budget:
            failures.append(f"{machine} -Os: the stripped tool has {size} bytes, more than {budget}")
    return failures


def script_budget_failures(script):
    """The budgets that another script of bench/ checks against --list in
    the native -O2 build (bench/record, bench/compliance)."""
    checked = subprocess.run([ROOT / "bench" / script, "--check", "--builds", FOLDER],
                             stdout=subprocess.PIPE, text=True)
    found = [line.removeprefix("FAILED: ") for line in checked.stdout.splitlines()
             if line.startswith("FAILED: ")]
    return found or ([f"bench/{script} --check failed"] if checked.returncode != 0 else [])


def instructions_with_children(line, environment, output):
    """Instructions from exec to exit of a program and of the processes
    that it forks, each counted by callgrind into a file of its own."""
    for old in output.parent.glob(output.name + ".*"):
        old.unlink()
    run_once(line, environment, ["valgrind", "--tool=callgrind", "--quiet", "--trace-children=yes",
                                 f"--callgrind-out-file={output}.%p"])
    return sum(Profile(path, line[0]).total for path in output.parent.glob(output.name + ".*"))


def measure_on_inputs(lines, memory_runs):
    """Instructions and peak KiB of each command line (a dictionary by
    label) on a fresh copy of the device of INPUT_COUNT inputs. The peak of
    a program that forks is the largest of its processes' (GNU time takes
    it from wait4, which counts the waited-for children)."""
    WORK.mkdir(parents=True, exist_ok=True)
    write_devices()
    device = Device("inputs")
    environment = device.environment()
    warm_up(lines.values(), environment)
    figures = {}
    for label, line in lines.items():
        output = WORK / f"callgrind-inputs-{Path(line[0]).name}.out"
        figures[label] = {"instructions": instructions_with_children(line, environment, output)}
    peaks = medians(peak_memory_kib, list(lines.values()), environment, memory_runs)
    for label, peak in zip(lines, peaks):
        figures[label]["memory"] = peak
    device.remove()
    return figures


# --- Reporting ------------------------------------------------------------------

def table(header, rows):
    lines = ["| " + " | ".join(header) + " |",
             "|" + "|".join("---" if i == 0 else "---:" for i in range(len(header))) + "|"]
    lines += ["| " + " | ".join(row) + " |" for row in rows]
    return "\n".join(lines)


def command_label(command):
    label = f"`{shlex.join(command.tool_args)}`" if command.tool_args else "no option"
    return label if command.device == "default" else f"{label} ({INPUT_COUNT} inputs)"


def millions(count):
    return f"{count / 1e6:.2f} M"


def build_table(build, result):
    counting = build.machine == "native"
    header = ["command"]
    if counting:
        header += ["instructions tool", "floor", "ratio"]
    header += ["wall ms tool", "floor", "ratio"]
    if counting:
        header += ["peak KiB tool", "floor", "ratio"]
    rows = []
    for command, figures in result["commands"].items():
        row = [command_label(command)]
        if counting:
            row += [millions(instructions(figures, "tool")), millions(instructions(figures, "floor")),
                    f"{instruction_ratio(figures):.3f}"]
        row += [f"{figures['tool']['wall']:.1f}", f"{figures['floor']['wall']:.1f}",
                f"{ratio(figures, 'wall'):.3f}"]
        if counting:
            row += [f"{figures['tool']['memory']:.0f}", f"{figures['floor']['memory']:.0f}",
                    f"{ratio(figures, 'memory'):.3f}"]
        rows.append(row)
    return table(header, rows)


def per_row_section(results):
    """What one more input costs in the two list commands (its share of the
    device file, its row), and the tool's own part of it."""
    rows = []
    for build in BUILDS:
        if build.machine != "native":
            continue
        cost = {program: per_row(results[build], program) for program in PROGRAMS}
        rows.append([build_name(build), f"{cost['tool']:,.0f}", f"{cost['floor']:,.0f}",
                     f"{own_per_row(results[build]):,.0f}"])
    return table(["build", "instructions per input added, tool", "floor",
                  "the tool's own per row"], rows)


def sim_section(results):
    """The simulator's start-up in the floor's runs, and the tool's extra
    instructions measured against the floor without it."""
    rows = []
    for build in BUILDS:
        if build.machine != "native":
            continue
        for command, figures in results[build]["commands"].items():
            tool, floor = figures["tool"]["profile"], figures["floor"]["profile"]
            start_up = floor.inclusive[SIM_START_UP]
            loading = sum(floor.inclusive[step] for step in LOADING)
            rest = floor.total - start_up
            rows.append([build_name(build), command_label(command), millions(start_up),
                         f"{start_up / floor.total:.0%}", str(floor.calls[DEVICE_PARSE]),
                         millions(loading), millions(rest),
                         f"{(tool.total - floor.total) / rest:.1%}"])
    return table(["build", "command", "start-up instructions", "share of the floor's run",
                  "device file parses", "library loading", "floor without start-up",
                  "tool's extra on that"], rows)


def own_cost_section(results, build, top=5):
    """Where the tool's instructions beyond the floor's go: in which object
    they are executed, and which calls of the tool's own code cost more
    than the floor's."""
    parts = []
    for command, figures in results[build]["commands"].items():
        tool, floor = figures["tool"]["profile"], figures["floor"]["profile"]
        places = tool.self_by_place()
        places.subtract(floor.self_by_place())
        calls = collections.Counter(tool.program_calls)
        calls.subtract(floor.program_calls)

        def listing(counter, describe):
            return ", ".join(describe(key, cost) for key, cost in counter.most_common(top)
                             if cost >= 1000)

        where = listing(places, lambda place, cost: f"{place} {cost / 1e3:,.0f} k")
        which = listing(calls, lambda callee, cost: (
            f"{callee} {cost / 1e3:,.0f} k ({tool.program_call_counts[callee]:,} calls, "
            f"floor {floor.program_call_counts[callee]:,})"))
        parts.append(f"- {command_label(command)}: {own_instructions(figures):,} more; "
                     f"executed in {where or 'nothing in particular'}; "
                     f"largest calls: {which or 'none'}")
    return "\n".join(parts)


def size_section(results):
    rows = [[build_name(build), str(result["size"]["tool"]), str(result["loaded"]),
             str(result["size"]["floor"]), ", ".join(result["needed"])]
            for build, result in results.items()]
    return table(["build", "stripped tool bytes", "tool text and data", "stripped floor bytes",
                  "tool NEEDED"], rows)


def machine_description():
    model = "unknown processor"
    with open("/proc/cpuinfo") as cpuinfo:
        for line in cpuinfo:
            if line.startswith("model name"):
                model = line.split(":", 1)[1].strip()
                break
    os_name = platform.freedesktop_os_release().get("PRETTY_NAME", platform.system())
    return (f"{os_name}, kernel {platform.release()}, {platform.machine()}, {model}, "
            f"{os.cpu_count()} logical processors (shared with other work)")


def versions():
    def first_line(*line):
        return subprocess.run(line, capture_output=True, text=True).stdout.splitlines()[0]

    return ", ".join([first_line("gcc", "--version"), first_line("valgrind", "--version"),
                      first_line("qemu-arm", "--version").replace("qemu-arm", "qemu-user"),
                      "GLib " + first_line("pkg-config", "--modversion", "glib-2.0")])


def report(results, settings, failures):
    sections = [
        "# Benchmarks: kiv-input-ctrl against the floor",
        "",
        "Written by `bench/run`. The floor (`bench/floor.cpp`) makes only the library calls "
        "that a command needs; a ratio is tool / floor. Instructions are counted by callgrind "
        "from exec to exit (native builds only: valgrind does not run ARM programs here); wall "
        f"time is the median of {settings.runs} runs natively and {settings.qemu_runs} under "
        "qemu-arm or qemu-aarch64; peak memory is the maximum resident set size from GNU time, "
        "natively, with address randomisation off and on one processor (under qemu-user it "
        "would be the "
        "emulator's: the booted guests' figures are below). Release "
        "builds, simulated device; output goes "
        "to /dev/null. On a machine shared with other work the wall times, above all under "
        "qemu-user, move by 10 to 20 % from one run of bench/run to the next; the instruction "
        "counts do not.",
        "",
        f"- Date: {datetime.date.today().isoformat()}",
        f"- Machine: {machine_description()}",
        f"- Software: {versions()}",
        "",
    ]
    for build, result in results.items():
        sections += [f"## {build_name(build)}", "", build_table(build, result), ""]
    sections += ["## Cost per row of the input table", "", per_row_section(results), "",
                 "## Where the tool's own instructions go (native -O2)", "",
                 "Instructions of the tool beyond the floor's: where they are executed (the "
                 "program itself or a library), and the calls of the program's own code that "
                 "cost more than the floor's, inclusive (so they may overlap: the option "
                 "handlers run inside `g_option_context_parse`), largest first.", "",
                 own_cost_section(results, Build("native", "2")), "",
                 "## The simulator's start-up", "",
                 f"Inclusive instructions of `{SIM_START_UP}` (reading and typing the device "
                 "file) in the floor's runs; how often the run parsed the device file (a run "
                 "that changes the device reads it again under the lock); what the dynamic "
                 "loader spent loading and relocating the libraries and running their "
                 "constructors (of the C library, GLib and GObject, which the simulated "
                 "library needs alone, as a vendor's does); and the tool's extra instructions "
                 "on the floor's run without the start-up.", "",
                 sim_section(results), "",
                 "## Size and libraries", "", size_section(results), "",
                 "## Budgets", ""]
    if failures:
        sections += [f"- FAILED: {failure}" for failure in failures]
    else:
        sections.append("All budgets are met.")
    return "\n".join(sections) + "\n"


# --- results.md -----------------------------------------------------------------

RESULTS = ROOT / "bench" / "results.md"


def markers(script):
    """The comments around the tables that script writes into results.md:
    what lies outside them (the notes) no script rewrites."""
    return (f"<!-- begin: written by bench/{script} -->",
            f"<!-- end: written by bench/{script} -->")


def write_generated(script, text):
    """Replaces the tables that script wrote into results.md with text, or
    adds them at the end when it wrote none yet."""
    begin, end = markers(script)
    block = f"{begin}\n{text.rstrip()}\n{end}"
    old = RESULTS.read_text() if RESULTS.exists() else ""
    start, stop = old.find(begin), old.find(end)
    if start >= 0 and stop > start:
        new = old[:start] + block + old[stop + len(end):]
    else:
        new = (old.rstrip("\n") + "\n\n" if old.strip() else "") + block + "\n"
    RESULTS.write_text(new)
