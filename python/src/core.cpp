// tavix._core: the in-process run for Python, a thin layer over tavix.hpp.
//
// Contract:
//  1. Values cross the boundary once each way: the Python Inputs are checked
//     and normalised by tavix._values._normalise (with the GIL), copied into
//     a tavix::Inputs, and the run goes on without the GIL. A result's tables
//     are moved into numpy arrays that own them (no copy).
//  2. A failed run raises tavix.Error with the result's message, the text the
//     program leaves in ReturnMsg.txt; a run cut short returns its rows.
//  3. Texts cross as UTF-8 with surrogateescape, so any byte of a file (a
//     line of Vern.txt, a quoted field in a message) comes back unchanged.
//  4. simulate_many runs on its own threads without the GIL; each result is
//     converted as soon as it is done, so at most `threads` runs' tables
//     exist outside the returned list at any time.
#include <pybind11/numpy.h>
#include <pybind11/stl.h>
#include <pybind11/pybind11.h>

#include <algorithm>
#include <complex>
#include <atomic>
#include <chrono>
#include <cmath>
#include <limits>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tavix/dynamics.hpp"
#include "tavix/tavix.hpp"
#include "tavix/trajectory_sensitivities.hpp"

namespace py = pybind11;

namespace {

// ---- texts ------------------------------------------------------------------

py::str decodeText(const std::string& s) {
  // The explicit length keeps NUL bytes inside the text. A byte that is not valid UTF-8 becomes a
  // lone surrogate: a single 0xE9 turns into U+DCE9, which encodeText turns back into 0xE9.
  PyObject* o = PyUnicode_DecodeUTF8(s.data(), static_cast<Py_ssize_t>(s.size()), "surrogateescape");
  if (o == nullptr) throw py::error_already_set();
  // The decoder returns a new reference, so it is taken over with steal; borrowing it would add a
  // second reference that nothing drops.
  return py::reinterpret_steal<py::str>(o);
}

// The reverse of decodeText; it needs the GIL. An object that is not a str makes the encoder fail
// with a Python exception, which is passed on as it is.
std::string encodeText(const py::handle& h) {
  PyObject* b = PyUnicode_AsEncodedString(h.ptr(), "utf-8", "surrogateescape");
  if (b == nullptr) throw py::error_already_set();
  auto bytes = py::reinterpret_steal<py::bytes>(b);
  return std::string(bytes);
}

// No module reference is kept between calls: after the first import this is a lookup in
// sys.modules. It runs Python code, so the GIL must be held.
py::object valuesModule() { return py::module_::import("tavix._values"); }

// Raises tavix.Error from C++: an instance is built in Python, made the current Python error, and
// picked up by error_already_set, which pybind11 hands back to the caller. Needs the GIL, so code
// that fails without it keeps the message and calls this later, as readWorkdir does.
[[noreturn]] void raiseError(const std::string& message, std::optional<std::size_t> index = {}) {
  py::object error = valuesModule().attr("Error")(decodeText(message));
  // The position of the failed input in a list of runs; simulateMany passes it, while a single run
  // leaves the attribute as the class sets it.
  if (index) error.attr("index") = *index;
  // The type is read from the instance, so the two agree. PyErr_SetObject takes its own
  // references, which lets `error` be released while the stack unwinds.
  PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(error.ptr())), error.ptr());
  throw py::error_already_set();
}

// Puts the field's path in front of the rule, e.g. "Inputs.seed_data: must be given with
// seed_time". Like raiseError it does not return, so callers need no branch after it.
[[noreturn]] void fieldError(const std::string& field, const std::string& rule) {
  raiseError("Inputs." + field + ": " + rule);
}

// ---- numpy <-> vectors --------------------------------------------------------

// A numpy array that owns the vector's storage.
template <class T>
py::array_t<T> ownArray(std::vector<T>&& v, std::vector<py::ssize_t> shape) {
  // Moving a vector hands over its buffer without touching the elements, so the cost does not
  // depend on the table's size. The product of `shape` must equal the number of elements: numpy
  // gets a bare pointer and has no way to check it.
  auto* holder = new std::vector<T>(std::move(v));
  // The capsule becomes the array's base object. Numpy views keep their base alive, so the vector
  // is deleted when the last array looking at its buffer is gone.
  py::capsule owner(holder, [](void* p) { delete static_cast<std::vector<T>*>(p); });
  return py::array_t<T>(shape, holder->data(), owner);
}

// Gives a 2-D array in row order, also for an empty table: 0 rows of 3 columns keep the shape (0,
// 3). The values move out of g, so a grid can be converted once.
py::array_t<double> gridArray(tavix::Grid&& g) {
  const auto rows = static_cast<py::ssize_t>(g.rows), cols = static_cast<py::ssize_t>(g.cols);
  return ownArray(std::move(g.values), {rows, cols});
}

// Copies any array-like into a vector of doubles. c_style makes numpy lay the elements out
// contiguously row by row first, so strided or integer input works too, and a 2-D array comes out
// flattened: [[1, 2], [3, 4]] gives 1, 2, 3, 4.
std::vector<double> vectorOf(const py::handle& h) {
  auto a = py::array_t<double, py::array::c_style | py::array::forcecast>::ensure(h);
  if (!a) throw py::error_already_set();
  return std::vector<double>(a.data(), a.data() + a.size());
}

// Copies an array into a Grid without judging its shape. A 1-D array of 5 values gives 5 rows, 0
// columns and 5 values; since 5 differs from 5 * 0, such a grid fails the test checkShape makes in
// Model.
tavix::Grid gridOf(const py::handle& h) {
  auto a = py::array_t<double, py::array::c_style | py::array::forcecast>::ensure(h);
  if (!a) throw py::error_already_set();
  tavix::Grid g;
  g.rows = a.ndim() >= 1 ? static_cast<std::size_t>(a.shape(0)) : 0;
  g.cols = a.ndim() >= 2 ? static_cast<std::size_t>(a.shape(1)) : 0;
  g.values.assign(a.data(), a.data() + a.size());
  return g;
}

// None means "not set" and gives an empty optional. NaN is a value and stays one, a difference
// that toCore relies on when it decides which setting notes still apply.
std::optional<double> optNumber(const py::handle& h) {
  if (h.is_none()) return std::nullopt;
  return h.cast<double>();
}

std::optional<std::string> optText(const py::handle& h) {
  if (h.is_none()) return std::nullopt;
  return encodeText(h);
}

// The length is counted in UTF-8 bytes because the core keeps the type in a single char: an empty
// text is refused, and so is "é", which takes two bytes. A one-byte character other than 'a' and
// 'f' is accepted and means add.
char changeType(const py::handle& h, const std::string& field) {
  const std::string t = encodeText(h);
  if (t.size() != 1) fieldError(field, "must be one character ('a' set, 'f' multiply, other add)");
  return t[0];
}

// ---- Inputs -------------------------------------------------------------------

// The seed that a run of the inputs hands to its limit-cycle search: the
// inputs' own seed, or the failure that reading the working directory's seed
// files gave (raised where the program reads them), or none.
struct SeedSource {
  // toCore sets at most one of the two members; with neither set, hooksFor installs no seed hook.
  std::optional<tavix::Seed> seed;
  std::optional<std::string> error;
};

// A run's inputs with no Python object left in them, so a thread without the GIL can read them.
// The seed hook from hooksFor keeps a reference to `seed`, so this object has to stay in place
// until the run has ended.
struct CoreInputs {
  tavix::Inputs inputs;
  SeedSource seed;
};

// Turns a Python Inputs into the core's form, with the GIL held. The values come from the dict
// that _normalise returns; the two private attributes _setting_notes and _seed_error are read from
// the object itself. A value that does not fit raises here, before a run starts.
CoreInputs toCore(const py::handle& pyInputs) {
  py::dict n = valuesModule().attr("_normalise")(pyInputs);
  CoreInputs c;
  tavix::Inputs& in = c.inputs;
  for (auto code : n["outputs"]) in.outputs.push_back(code.cast<int>());
  in.params = vectorOf(n["params"]);
  in.states = vectorOf(n["states"]);
  // None leaves the schedule out, which is different from a schedule without rows: Model::TEMP
  // returns no temperature for the first and throws for the second.
  if (!n["light"].is_none()) in.light = gridOf(n["light"]);
  if (!n["temperature"].is_none()) in.temperature = gridOf(n["temperature"]);
  if (!n["vern"].is_none()) {
    std::vector<std::string> lines;
    for (auto line : n["vern"]) lines.push_back(encodeText(line));
    // An empty list still sets the optional, to zero lines; None leaves it unset.
    in.vern = std::move(lines);
  }
  std::size_t i = 0;
  for (auto rec : n["param_changes"]) {
    // The fields are taken by position (param, on, off, size, type), the order in which
    // inputsFromCore passes them to ParamChange.
    auto t = rec.cast<py::tuple>();
    tavix::ParamChange pc;
    pc.param = t[0].cast<int>();
    pc.on = t[1].cast<double>();
    pc.off = t[2].cast<double>();
    pc.size = t[3].cast<double>();
    // The counter advances while the field name for a possible error is built, once per record, so
    // the first record is reported as param_changes[0].type.
    pc.type = changeType(t[4], "param_changes[" + std::to_string(i++) + "].type");
    in.param_changes.push_back(pc);
  }
  // Restarted so that the state changes are numbered from 0 in their own messages.
  i = 0;
  for (auto rec : n["state_changes"]) {
    auto t = rec.cast<py::tuple>();
    tavix::StateChange sc;
    sc.state = t[0].cast<int>();
    sc.time = t[1].cast<double>();
    sc.size = t[2].cast<double>();
    sc.type = changeType(t[3], "state_changes[" + std::to_string(i++) + "].type");
    in.state_changes.push_back(sc);
  }
  tavix::Settings& s = in.settings;
  s.solver = optText(n["solver"]);
  s.relt = optNumber(n["relt"]);
  s.abst = optNumber(n["abst"]);
  s.max_step = optNumber(n["max_step"]);
  s.refine = optNumber(n["refine"]);
  s.nmax = optText(n["nmax"]);
  s.env_file = optText(n["env_file"]);
  // An object without the attribute is treated like one whose notes are None: no notes reach the
  // messages.
  if (py::hasattr(pyInputs, "_setting_notes")) {
    // what Settings.txt held, for the messages only: the text of a numeric
    // setting that was not a number, while its value is still that NaN, and
    // the keys that are no setting
    py::object notes = pyInputs.attr("_setting_notes");
    if (!notes.is_none()) {
      auto t = notes.cast<py::tuple>();
      // Tells whether the note for a key still describes the setting's value. Keys are spelled as
      // in Settings.txt, hence "maxStep" for max_step. If the file gave relt as "abc", relt is NaN
      // and the note holds; once the caller assigns 1e-4 or None, the note is dropped. An unknown
      // key maps to nullptr and is dropped as well.
      const auto stillNaN = [&](const std::string& key) {
        const std::optional<double>* v = key == "relt"      ? &s.relt
                                         : key == "abst"    ? &s.abst
                                         : key == "maxStep" ? &s.max_step
                                         : key == "refine"  ? &s.refine
                                                            : nullptr;
        // The order of the tests matters: the pointer is checked before it is followed, and the
        // optional before its number is read. The first * follows the pointer, the second opens
        // the optional.
        return v != nullptr && v->has_value() && std::isnan(**v);
      };
      for (auto item : t[0]) {
        auto kv = item.cast<py::tuple>();
        std::string key = encodeText(kv[0]);
        if (stillNaN(key)) s.not_numbers.emplace_back(std::move(key), encodeText(kv[1]));
      }
      for (auto key : t[1]) s.other_keys.push_back(encodeText(key));
    }
  }

  // A seed on the inputs takes precedence over a recorded read failure, so a caller can set
  // seed_time and seed_data after read_workdir noted an error and the search uses them.
  if (!n["seed_time"].is_none()) {
    tavix::Seed seed;
    seed.time = vectorOf(n["seed_time"]);
    // Times without rows cannot form a seed. The opposite case, rows without times, does not get
    // here: the inputs then count as having no seed.
    if (n["seed_data"].is_none()) fieldError("seed_data", "must be given with seed_time");
    seed.data = gridOf(n["seed_data"]);
    c.seed.seed = std::move(seed);
  } else if (py::hasattr(pyInputs, "_seed_error")) {
    py::object why = pyInputs.attr("_seed_error");
    if (!why.is_none()) c.seed.error = encodeText(why);
  }
  return c;
}

// The seed hook of a run: hands over the inputs' seed once (the program's
// seed files are consumed by the first search that reads them).
tavix::RunHooks hooksFor(const SeedSource& source) {
  // The hooks keep a reference to `source`, so it must outlive the run; simulate holds it in a
  // local and simulateMany in its `runs` vector. The hook touches no Python object and can
  // therefore run without the GIL.
  tavix::RunHooks hooks;
  if (!source.seed && !source.error) return hooks;  // the library's "Time.txt: file not found."
  // Shared through a pointer because std::function may be copied: the copies then agree on whether
  // the seed is gone. A new call to hooksFor starts with a fresh flag, so the same inputs can be
  // run again.
  auto used = std::make_shared<bool>(false);
  hooks.seed = [&source, used](std::size_t values_per_row) -> tavix::Seed {
    // Thrown when the search asks for the seed, not earlier: a run of these inputs that makes no
    // search is not affected by unreadable seed files.
    if (source.error) throw std::runtime_error(*source.error);
    // A second request in the same run gets the message of a missing file, as if the first one had
    // used the file up.
    if (*used) throw std::runtime_error("Time.txt: file not found.");
    *used = true;
    // Works on a copy, since the source is const and its shape has to stay as the caller gave it.
    tavix::Seed s = *source.seed;
    // the values in order, as many to a row as the search takes, as Data.txt's
    if (values_per_row > 0 && s.data.cols != values_per_row &&
        s.data.values.size() % values_per_row == 0) {
      // The flat values keep their order and get a new row length. 3 rows of 4 are 12 values; for
      // a search that takes 6 per row they become 2 rows of 6. For 5 per row 12 does not divide,
      // and the grid goes on in its original shape.
      s.data.rows = s.data.values.size() / values_per_row;
      s.data.cols = values_per_row;
    }
    return s;
  };
  return hooks;
}

// The way back from toCore, with the GIL held. It moves the tables out of `in`, so the caller must
// take what it still needs beforehand, as readWorkdir does with the solver and the number of
// outputs. The seed attributes are left to the caller.
py::object inputsFromCore(tavix::Inputs&& in) {
  py::module_ values = valuesModule();
  // the core's Inputs: the one whose checks are the library's rules
  py::object obj = py::module_::import("tavix._core").attr("Inputs")();
  py::list outputs;
  for (int c : in.outputs) outputs.append(c);
  obj.attr("outputs") = outputs;
  // std::move is a mere cast here; the vector is emptied inside ownArray, after its arguments have
  // been evaluated, so size() still gives the full count.
  obj.attr("params") = ownArray(std::move(in.params), {static_cast<py::ssize_t>(in.params.size())});
  const auto ns = static_cast<py::ssize_t>(in.states.size());
  obj.attr("states") = ownArray(std::move(in.states), {ns});
  // The array is wrapped in py::object so that both arms of the conditional have a common type.
  obj.attr("light") = in.light ? py::object(gridArray(std::move(*in.light))) : py::none();
  obj.attr("temperature") =
      in.temperature ? py::object(gridArray(std::move(*in.temperature))) : py::none();
  if (in.vern) {
    py::list lines;
    for (const std::string& l : *in.vern) lines.append(decodeText(l));
    obj.attr("vern") = lines;
  } else {
    obj.attr("vern") = py::none();
  }
  // The argument order of these two constructors must match the positions toCore reads from the
  // records: the type comes last in both.
  py::object PC = values.attr("ParamChange"), SC = values.attr("StateChange");
  py::list pcs, scs;
  for (const auto& p : in.param_changes) {
    // The type is a single byte that may lie above 0x7F. Through decodeText it becomes one escaped
    // character, which changeType encodes back into the same single byte.
    pcs.append(PC(p.param, p.on, p.off, p.size, decodeText(std::string(1, p.type))));
  }
  for (const auto& s : in.state_changes) {
    scs.append(SC(s.state, s.time, s.size, decodeText(std::string(1, s.type))));
  }
  obj.attr("param_changes") = pcs;
  obj.attr("state_changes") = scs;
  const tavix::Settings& s = in.settings;
  // An unset number becomes None and a NaN stays the float nan, so toCore can tell the two apart
  // on the way back.
  auto num = [](const std::optional<double>& v) { return v ? py::object(py::float_(*v)) : py::none(); };
  auto text = [](const std::optional<std::string>& v) { return v ? py::object(decodeText(*v)) : py::none(); };
  obj.attr("solver") = text(s.solver);
  obj.attr("relt") = num(s.relt);
  obj.attr("abst") = num(s.abst);
  obj.attr("max_step") = num(s.max_step);
  obj.attr("refine") = num(s.refine);
  obj.attr("nmax") = text(s.nmax);
  obj.attr("env_file") = text(s.env_file);
  // None when there is nothing to note, which makes toCore skip the whole block.
  if (s.not_numbers.empty() && s.other_keys.empty()) {
    obj.attr("_setting_notes") = py::none();
  } else {
    py::list texts, others;
    for (const auto& [key, shown] : s.not_numbers) {
      texts.append(py::make_tuple(decodeText(key), decodeText(shown)));
    }
    for (const std::string& key : s.other_keys) others.append(decodeText(key));
    // The order of the pair is fixed by toCore, which reads item 0 as (key, text) pairs and item 1
    // as plain keys.
    obj.attr("_setting_notes") = py::make_tuple(texts, others);
  }
  return obj;
}

// ---- results ------------------------------------------------------------------

std::string outcomeName(const tavix::RunResult& r) { return tavix::runStatus(r).status; }

const char* searchName(tavix::SearchOutcome s) {
  // Without a default label a compiler can warn when an enumerator is added and not handled here.
  // The case None leaves the switch and shares the final return.
  switch (s) {
    case tavix::SearchOutcome::Found: return "found";
    case tavix::SearchOutcome::NotConverged: return "not_converged";
    case tavix::SearchOutcome::NotFound: return "not_found";
    case tavix::SearchOutcome::None: break;
  }
  return "none";
}

// A message of None says that there is no status file; an empty str is a file with no text. The
// distinction is passed on as an unset or an empty optional. The reason goes through decodeText
// because it may quote bytes from the message.
py::dict readRunStatus(const py::object& message, bool have_rows, bool settings_left) {
  std::optional<std::string> text;
  if (!message.is_none()) text = encodeText(message);
  const tavix::RunStatus r = tavix::readRunStatus(text, have_rows, settings_left);
  py::dict d;
  d["status"] = r.status;
  d["search"] = searchName(r.search);
  d["reason"] = decodeText(r.reason);
  return d;
}

// The keys are what Python code reads, e.g. res.stats["steps"], so renaming one breaks callers.
// Runs with and without sensitivities share this function and thus the same keys.
py::dict statsDict(const tavix::Stats& s) {
  py::dict d;
  d["steps"] = s.steps;
  d["failed_steps"] = s.failed_steps;
  d["solver_failures"] = s.solver_failures;
  d["rhs_evals"] = s.rhs_evals;
  d["rhs_evals_fd"] = s.rhs_evals_fd;
  d["recording_evals"] = s.recording_evals;
  d["jac_evals"] = s.jac_evals;
  d["lu_decomps"] = s.lu_decomps;
  d["lu_solves"] = s.lu_solves;
  d["newton_iterations"] = s.newton_iterations;
  d["mesh_points"] = s.mesh_points;
  return d;
}

// The Python Result of a run that did not fail (the tables are moved out).
py::object resultObject(tavix::RunResult&& r, const std::vector<int>& outputs) {
  // Builds the keyword arguments of the Python Result, so the keys must be the names its
  // constructor takes. Needs the GIL and uses up the tables of r; `outputs` comes from the inputs
  // since the codes are taken from there.
  py::dict f;
  f["outcome"] = outcomeName(r);  // before the tables move out of r
  const auto rows = static_cast<py::ssize_t>(r.time.size());
  f["time"] = ownArray(std::move(r.time), {rows});
  f["data"] = gridArray(std::move(r.data));
  py::list codes;
  for (int c : outputs) codes.append(c);
  f["outputs"] = codes;
  f["light"] = r.light ? py::object(gridArray(std::move(*r.light))) : py::none();
  if (r.temperature) {
    const auto n = static_cast<py::ssize_t>(r.temperature->size());
    f["temperature"] = ownArray(std::move(*r.temperature), {n});
  } else {
    f["temperature"] = py::none();
  }
  f["parameters"] = r.param_values ? py::object(gridArray(std::move(*r.param_values))) : py::none();
  py::list numbers;
  for (int p : r.perturbed_params) numbers.append(p);
  f["param_numbers"] = numbers;
  if (r.vern) {
    py::list lines;
    for (const std::string& l : *r.vern) lines.append(decodeText(l));
    f["vern"] = lines;
  } else {
    f["vern"] = py::none();
  }
  f["message"] = decodeText(r.message);
  f["stats"] = statsDict(r.stats);
  // The ** unpacks the dict into keyword arguments; a key the class does not know makes the call
  // raise.
  return valuesModule().attr("Result")(**f);
}

// The common end of simulate and limitCycle, called with the GIL. A failed run raises without an
// index; the other outcomes, a run cut short included, become a Result that carries its message.
py::object finish(tavix::RunResult&& r, const std::vector<int>& outputs) {
  if (r.outcome == tavix::Outcome::Failed) raiseError(r.message);
  return resultObject(std::move(r), outputs);
}

// tmax: a real number of hours (NaN and infinity reach the run, which
// reports them as the program does).
double tmaxOf(const py::handle& h) {
  // numbers.Real covers int, float and numpy's real scalars, but also bool, which is a subclass of
  // int and is turned away separately: True gives "got bool". The text "240" is no Real and is
  // refused too.
  const bool real = py::isinstance(h, py::module_::import("numbers").attr("Real"));
  if (!real || py::isinstance<py::bool_>(h)) {
    raiseError("tmax: must be a number of hours (got " +
               std::string(py::str(py::type::handle_of(h).attr("__name__"))) + ")");
  }
  return h.cast<double>();
}

// ---- the calls ----------------------------------------------------------------

// The library's own checks of inputs built by hand, one message each.
py::list validate(const py::object& inputs) {
  // Only the rules on values end up in the list. Input that toCore cannot convert raises an
  // exception instead of adding a message.
  const CoreInputs c = toCore(inputs);
  py::list out;
  for (const std::string& m : tavix::validate(c.inputs)) out.append(decodeText(m));
  return out;
}

// The library's checks of a seed (1-D times, 2-D rows), one message each.
py::list validateSeed(const py::object& seed_time, const py::object& seed_data) {
  py::list out;
  for (const std::string& m : tavix::validateSeed(vectorOf(seed_time), gridOf(seed_data))) {
    out.append(decodeText(m));
  }
  return out;
}

// A Ctrl-C (or any signal with a Python handler that raises) during a run
// without the GIL: the run's stop hook, asked at every recorded point, takes
// the GIL every kSignalCheck and lets Python run its handlers; an exception
// they raise stops the run and is raised again once the run has returned.
constexpr std::chrono::milliseconds kSignalCheck{50};

class PythonSignals {
 public:
  // The run's stop hook: an empty text lets the run go on, another text stops it. It works in
  // three stages of rising cost: a counter, the clock at 256-call intervals, the GIL after 50 ms.
  // With calls 1 microsecond apart the clock is read about every 256 microseconds, and the GIL is
  // taken at roughly every 196th reading.
  std::string operator()() {
    if (++calls_ % 256 != 0) return {};
    const auto now = std::chrono::steady_clock::now();
    if (now - last_ < kSignalCheck) return {};
    // Set before the GIL is requested, so time spent waiting for it counts towards the next
    // interval.
    last_ = now;
    // The run holds no GIL, and PyErr_CheckSignals needs it. Python runs signal handlers in its
    // main thread; in another thread the check returns 0 and the run continues.
    py::gil_scoped_acquire gil;
    if (PyErr_CheckSignals() == 0) return {};
    // Fetch hands over the three references and clears Python's error indicator, so the run can
    // unwind in C++ with no error pending when the GIL is given back.
    PyErr_Fetch(&type_, &value_, &trace_);  // kept until the run has returned
    // Any text that is not empty would do: simulate calls raiseIfRaised before it looks at the
    // result, so the handler's own exception is what the caller gets.
    return "KeyboardInterrupt";
  }
  // With the GIL: the exception a handler raised, raised again.
  void raiseIfRaised() {
    // No handler raised, so the run ended by itself and its result counts.
    if (type_ == nullptr) return;
    // Restore takes the references over again. The members are cleared afterwards so that this
    // object keeps no pointer it no longer owns.
    PyErr_Restore(type_, value_, trace_);
    type_ = value_ = trace_ = nullptr;
    throw py::error_already_set();
  }

 private:
  unsigned long calls_ = 0;
  // Starts at construction, so the first look at Python comes 50 ms into the run at the earliest;
  // a shorter run does not take the GIL for signals.
  std::chrono::steady_clock::time_point last_ = std::chrono::steady_clock::now();
  // The fetched exception: owned references from the moment a handler raises until raiseIfRaised
  // gives them back to Python, null otherwise.
  PyObject* type_ = nullptr;
  PyObject* value_ = nullptr;
  PyObject* trace_ = nullptr;
};

py::object simulate(const py::object& inputs, const py::object& tmax) {
  // Everything that reads Python objects happens before the GIL is released; the run then works on
  // `c` and `t` alone.
  CoreInputs c = toCore(inputs);
  const double t = tmaxOf(tmax);
  tavix::RunResult r;
  // Declared outside the block because the hook writes to it during the run and raiseIfRaised
  // reads it after the GIL is back.
  PythonSignals signals;
  {
    py::gil_scoped_release nogil;
    tavix::RunHooks hooks = hooksFor(c.seed);
    // Wrapped in a lambda that refers to `signals`. Passing the object itself would store a copy
    // in the std::function, and an exception kept in that copy would be lost to raiseIfRaised.
    hooks.stop = [&signals] { return signals(); };
    r = tavix::simulate(c.inputs, t, hooks);
  }
  // Must come before finish: otherwise the stopped run would be returned or raised as an outcome
  // of its own, and the KeyboardInterrupt would be dropped.
  signals.raiseIfRaised();
  return finish(std::move(r), c.inputs.outputs);
}

py::object limitCycle(const py::object& inputs, const py::object& seedTime,
                      const py::object& seedData, const py::object& tmax,
                      const py::object& nmax, const py::object& relTol,
                      const py::object& absTol) {
  // `c` is a private copy, so the nmax override below does not change the caller's Inputs. The
  // seed comes from the arguments; one stored on the inputs is not used.
  CoreInputs c = toCore(inputs);
  tavix::LimitCycleTolerance tol;  // the program's, unless given
  py::object number = valuesModule().attr("_number");  // a real number, else tavix.Error
  if (!relTol.is_none()) tol.rel_tol = py::cast<double>(number("rel_tol", relTol));
  if (!absTol.is_none()) tol.abs_tol = py::cast<double>(number("abs_tol", absTol));
  if (!nmax.is_none()) {
    // The setting is kept as text, as in a settings file. A str passes unchanged, while a number
    // goes through _whole and is then written out: 500 becomes "500".
    py::object text = py::isinstance<py::str>(nmax)
                          ? nmax
                          : py::str(valuesModule().attr("_whole")("nmax", nmax));
    c.inputs.settings.nmax = encodeText(text);
  }
  py::object check = valuesModule().attr("_float_array");
  // The last argument is the number of dimensions: 1 for the times, 2 for the rows. Checking here
  // gives an error under the argument's name before vectorOf would flatten a table or gridOf take
  // a 1-D array for rows without columns.
  const std::vector<double> times = vectorOf(check("seed_time", seedTime, 1));
  const tavix::Grid data = gridOf(check("seed_data", seedData, 2));
  // Stays empty when tmax is None, which leaves the end time to the library.
  std::optional<double> t;
  if (!tmax.is_none()) t = tmaxOf(tmax);
  tavix::RunResult r;
  {
    py::gil_scoped_release nogil;
    r = tavix::limitCycle(c.inputs, times, data, t, tol);
  }
  return finish(std::move(r), c.inputs.outputs);
}

// os.fsdecode takes str, bytes and path objects alike and returns a str, which encodeText can then
// turn into bytes. Undecodable bytes in a POSIX file name are kept as escaped surrogates on the
// way.
std::string pathText(const py::object& path) {
  return encodeText(py::module_::import("os").attr("fsdecode")(path));
}

// Reads in up to two steps: the inputs, whose failure raises at once, and for the solver "bvp4c"
// the seed files, whose failure is stored on the object for a later run. File access happens
// without the GIL; Python objects are made after it is back.
py::object readWorkdir(const py::object& path, const py::object& modelname) {
  const std::string dir = pathText(path);
  const std::string model = encodeText(modelname);
  tavix::Inputs in;
  // Carries an exception's text out of the block without the GIL, since raiseError may not be
  // called inside it. Empty means that nothing failed.
  std::string failure;
  {
    py::gil_scoped_release nogil;
    try {
      in = tavix::readWorkdir(dir, model);
    } catch (const std::exception& e) {
      failure = e.what();
    }
  }
  if (!failure.empty()) raiseError(failure);
  // Both values are taken now because inputsFromCore moves the contents out of `in`. The count of
  // output codes is the number of values readSeed takes per row.
  const bool search = in.settings.solver && *in.settings.solver == "bvp4c";
  const std::size_t perRow = in.outputs.size();
  py::object obj = inputsFromCore(std::move(in));
  // Set in every case, so toCore finds None unless a failure is recorded below.
  obj.attr("_seed_error") = py::none();
  if (search) {
    // the seed files the search would read, read now and left in place; a
    // failure to read them is raised when the run reaches its search
    std::optional<tavix::Seed> seed;
    {
      py::gil_scoped_release nogil;
      try {
        // `failure` can be reused: had reading the inputs filled it, the call would have raised
        // already.
        seed = tavix::readSeed(dir, perRow);
      } catch (const std::exception& e) {
        failure = e.what();
      }
    }
    if (seed) {
      // Taken before the move in the next statement empties the vector.
      const auto m = static_cast<py::ssize_t>(seed->time.size());
      obj.attr("seed_time") = ownArray(std::move(seed->time), {m});
      obj.attr("seed_data") = gridArray(std::move(seed->data));
    } else if (failure != "Time.txt: file not found.") {
      // A missing Time.txt is not recorded: without seed and error hooksFor installs no hook, and
      // the library then reports that same message by itself. Other failures have to be stored
      // here, or their text would be lost.
      obj.attr("_seed_error") = decodeText(failure);
    }
  }
  return obj;
}

// Runs every input on `threads` threads; results in input order.
// How often a waiting simulate_many looks for a signal to Python.
constexpr std::chrono::milliseconds kSignalPoll{50};

// Inputs are converted up front with the GIL; workers then draw indices from `next`, leave results
// in `done` and queue the index in `ready`. The calling thread waits on the queue, converts
// results in order of arrival and stores them by position, so the list keeps the input order.
py::list simulateMany(const py::sequence& inputsList, const py::object& tmax,
                      const py::object& threadsArg, const std::string& errors,
                      const py::object& progress) {
  long threads = 0;
  if (!threadsArg.is_none()) {
    // bool is a subclass of int and is excluded by hand. The cast sits last in the condition, so
    // it runs on an int alone; -2 converts, fails the test and is quoted in the message.
    if (!py::isinstance<py::int_>(threadsArg) || py::isinstance<py::bool_>(threadsArg) ||
        (threads = threadsArg.cast<long>()) < 0) {
      raiseError("threads = " + std::string(py::repr(threadsArg)) +
                 ": must be a whole number >= 0 (0 or None: one per core)");
    }
  }
  // Checked before the inputs are converted, so a misspelled mode does not cost any runs.
  if (errors != "raise" && errors != "return") {
    raiseError("errors = \"" + errors + "\": must be \"raise\" or \"return\"");
  }
  const std::size_t n = py::len(inputsList);
  std::vector<CoreInputs> runs;
  runs.reserve(n);
  // All inputs are converted before the first thread starts: a bad one at the end of the list
  // raises before any simulation, and the workers need no Python object.
  for (std::size_t i = 0; i < n; ++i) runs.push_back(toCore(inputsList[i]));
  std::vector<double> tmaxes(n);
  // A str is a sequence to Python too. It is kept out here so that "240" reaches tmaxOf and gets
  // the message about a number of hours instead of being read character by character.
  if (py::isinstance<py::sequence>(tmax) && !py::isinstance<py::str>(tmax)) {
    auto seq = py::reinterpret_borrow<py::sequence>(tmax);
    if (py::len(seq) != n) {
      raiseError("tmax: " + std::to_string(py::len(seq)) + " end times for " + std::to_string(n) +
                 " inputs: give one for all or one per input");
    }
    for (std::size_t i = 0; i < n; ++i) tmaxes[i] = tmaxOf(seq[i]);
  } else {
    std::fill(tmaxes.begin(), tmaxes.end(), tmaxOf(tmax));
  }
  // hardware_concurrency may return 0 when the count is unknown; the maximum with 1 keeps at least
  // one worker.
  if (threads == 0) threads = static_cast<long>(std::max(1u, std::thread::hardware_concurrency()));
  // No more workers than inputs: 8 threads for 3 inputs start 3. An empty list still starts one,
  // which finds no index below 0 and ends at once.
  const std::size_t workers = std::min<std::size_t>(static_cast<std::size_t>(threads), std::max<std::size_t>(n, 1));

  // The slots of a list made this way are unset until they are assigned. With errors "raise" a
  // failed input leaves its slot unset; the list is then dropped by the raise at the end and does
  // not reach Python.
  py::list out(n);
  // One slot per input, sized before the threads start so that it does not move. A slot belongs to
  // the worker that drew its index until the index is in `ready`, and to the calling thread from
  // then on.
  std::vector<tavix::RunResult> done(n);
  // Guards `ready` and `threadFailure`, and the storing of a result together with the queueing of
  // its index.
  std::mutex m;
  std::condition_variable cv;
  std::deque<std::size_t> ready;
  // Hands out the indices. The atomic increment returns the old value, so two workers cannot draw
  // the same input.
  std::atomic<std::size_t> next{0};
  std::vector<std::thread> pool;
  std::exception_ptr threadFailure;
  // The lowest failed position so far, not the first failure in time, which depends on how the
  // threads are scheduled.
  std::optional<std::size_t> firstFailed;
  std::string firstMessage;

  {
    py::gil_scoped_release nogil;
    for (std::size_t w = 0; w < workers; ++w) {
      // The lambda refers to the locals of this function, so the threads must be joined before it
      // is left; both ways out of the conversion loop below do that.
      pool.emplace_back([&] {
        // Each worker ends by drawing one index past the end: with 4 inputs and 2 workers `next`
        // finishes at 6.
        for (std::size_t i = next++; i < n; i = next++) {
          tavix::RunResult r;
          try {
            // Made anew for each run, so its one-time seed is not shared with another run. No stop
            // hook is set; the calling thread looks for signals instead.
            const tavix::RunHooks hooks = hooksFor(runs[i].seed);
            r = tavix::simulate(runs[i].inputs, tmaxes[i], hooks);
          } catch (...) {  // simulate reports failures in its result; this is a bug or no memory
            // This lock is released at the end of the handler, before the block below locks the
            // same mutex; holding it longer would block the worker on itself.
            std::lock_guard lock(m);
            if (!threadFailure) threadFailure = std::current_exception();
            // A result is still delivered, marked as failed: the calling thread counts n results
            // and would wait forever for a missing one.
            r.outcome = tavix::Outcome::Failed;
            r.message = "The run ended with a failure outside the simulation.";
          }
          {
            std::lock_guard lock(m);
            // Stored before the index is queued and under the same lock, so whoever takes the
            // index finds the complete result.
            done[i] = std::move(r);
            ready.push_back(i);
          }
          // Notified after the lock is released, so the woken thread does not at once block on the
          // mutex.
          cv.notify_one();
        }
      });
    }
  }
  // Convert each result as it arrives, taking the GIL only for that.
  std::size_t converted = 0;
  // Covers conversion errors, an exception from `progress` and a Ctrl-C: whichever occurs, the
  // threads are stopped and joined before it travels on.
  try {
    while (converted < n) {
      std::optional<std::size_t> got;
      {
        // Declared before the lock, so on leaving the block the mutex is released first and the
        // GIL taken back second. The calling thread thus does not wait for the GIL while holding
        // up the workers.
        py::gil_scoped_release nogil;
        std::unique_lock lock(m);
        // wake up now and then to let Python see a Ctrl-C (KeyboardInterrupt)
        if (cv.wait_for(lock, kSignalPoll, [&] { return !ready.empty(); })) {
          got = ready.front();
          ready.pop_front();
        }
      }
      if (!got) {
        // A handler that raised has set Python's error, which is thrown from here into the catch
        // block below.
        if (PyErr_CheckSignals() != 0) throw py::error_already_set();
        continue;
      }
      const std::size_t i = *got;
      // No lock is needed: the worker finished with this slot before it queued the index, and the
      // mutex passed its writes on to this thread.
      tavix::RunResult r = std::move(done[i]);
      // Resets the slot, so a converted run leaves no tables behind in `done` while others are
      // still running.
      done[i] = tavix::RunResult{};
      // Failed runs count too, so the loop ends after n results and `progress` reaches n of n.
      ++converted;
      if (r.outcome == tavix::Outcome::Failed) {
        // If failures arrive from positions 5, 2 and 7, the kept one goes from 5 to 2 and stays
        // there: the error raised does not depend on timing.
        if (!firstFailed || i < *firstFailed) {
          firstFailed = i;
          firstMessage = r.message;
        }
        // In this mode the error object takes the result's place. With "raise" nothing is stored,
        // the remaining runs still complete, and the error is raised after the loop.
        if (errors == "return") {
          py::object e = valuesModule().attr("Error")(decodeText(r.message));
          e.attr("index") = i;
          out[i] = e;
        }
        if (!progress.is_none()) progress(converted, n);
        continue;
      }
      // The codes come from the same position i, since inputs may ask for different outputs.
      out[i] = resultObject(std::move(r), runs[i].inputs.outputs);
      if (!progress.is_none()) progress(converted, n);
    }
  } catch (...) {
    py::gil_scoped_release nogil;
    // Later draws return n or more, so the workers leave their loops once the run in hand is done.
    // The GIL is released meanwhile, which lets other Python threads work during the wait.
    next = n;  // the workers stop after their current run
    for (auto& t : pool) t.join();
    throw;
  }
  {
    py::gil_scoped_release nogil;
    // All results have been queued by now, so this waits just for the workers to leave their
    // loops. Destroying a thread that was not joined would end the process.
    for (auto& t : pool) t.join();
  }
  // Comes first and applies to both error modes: an exception outside the simulation is raised as
  // itself, not reported as the failure of one input. With the threads joined it can be read
  // without the lock.
  if (threadFailure) std::rethrow_exception(threadFailure);
  if (firstFailed && errors == "raise") raiseError(firstMessage, *firstFailed);
  return out;
}

// ---- sensitivities of runs ---------------------------------------------------

// Runs every input with its sensitivities to ln P(k) of `params` on `threads`
// threads; a dict per input (a failed run: its "message", outcome "failed").
py::list simulateSensitivities(const py::sequence& inputsList, const std::vector<double>& tmaxes,
                               const std::vector<int>& params, long threads,
                               bool controlSensitivities) {
  // Unlike simulateMany this converts nothing until all the runs are finished, so the results of
  // the whole list are in memory at once. `params` applies to every input, while end times are
  // given one per input.
  const std::size_t n = py::len(inputsList);
  if (tmaxes.size() != n) {
    raiseError("tmax: " + std::to_string(tmaxes.size()) + " end times for " + std::to_string(n) +
               " inputs: give one per input");
  }
  if (threads < 0) raiseError("threads = " + std::to_string(threads) + ": must be >= 0 (0: one per core)");
  std::vector<tavix::Inputs> runs;
  runs.reserve(n);
  // Keeps the inputs alone; the seed that toCore also returns is not passed to these runs.
  for (std::size_t i = 0; i < n; ++i) runs.push_back(toCore(inputsList[i]).inputs);
  if (threads == 0) threads = static_cast<long>(std::max(1u, std::thread::hardware_concurrency()));
  const std::size_t workers = std::min<std::size_t>(static_cast<std::size_t>(threads), std::max<std::size_t>(n, 1));
  // Each index is drawn by one worker, which writes that slot alone, so no mutex is needed; the
  // joins make the writes visible to this thread.
  std::vector<tavix::TrajectorySensitivities> done(n);
  {
    py::gil_scoped_release nogil;
    std::atomic<std::size_t> next{0};
    std::vector<std::thread> pool;
    for (std::size_t w = 0; w < workers; ++w) {
      pool.emplace_back([&] {
        for (std::size_t i = next++; i < n; i = next++) {
          done[i] = tavix::simulateSensitivities(runs[i], tmaxes[i], params,
                                                 controlSensitivities ? tavix::SensitivityErrors::Controlled
                                                                      : tavix::SensitivityErrors::StatesOnly);
        }
      });
    }
    // Joined inside the block without the GIL, where the pool and the counter live.
    for (auto& t : pool) t.join();
  }
  py::list out;
  for (std::size_t i = 0; i < n; ++i) {
    tavix::TrajectorySensitivities& r = done[i];
    py::dict d;
    d["outcome"] = r.outcome == tavix::Outcome::Complete   ? "complete"
                   : r.outcome == tavix::Outcome::CutShort ? "cut_short"
                                                            : "failed";
    d["message"] = decodeText(r.message);
    // The three sizes are read before the moves below empty the vectors they come from.
    const auto rows = static_cast<py::ssize_t>(r.time.size());
    const auto np = static_cast<py::ssize_t>(r.params.size());
    const auto no = static_cast<py::ssize_t>(r.outputs.size());
    d["time"] = ownArray(std::move(r.time), {rows});
    d["states"] = gridArray(std::move(r.states));
    d["data"] = gridArray(std::move(r.data));
    // A grid without columns stands for a run without light values and becomes None, as in the
    // result of simulate.
    d["light"] = r.light.cols > 0 ? py::object(gridArray(std::move(r.light))) : py::none();
    d["parameters"] = r.perturbed_params.empty() ? py::none() : py::object(gridArray(std::move(r.param_values)));
    d["param_numbers"] = r.perturbed_params;
    d["d_states"] = ownArray(std::move(r.d_states), {rows, np, static_cast<py::ssize_t>(tavix::kStates)});
    // The flat vector runs over rows, then parameters, then outputs. With 2 parameters and 3
    // outputs, row 1, parameter 0, output 2 is element (1 * 2 + 0) * 3 + 2 = 8. d_states has the
    // same layout with the states last.
    d["d_data"] = ownArray(std::move(r.d_data), {rows, np, no});
    d["outputs"] = r.outputs;
    d["params"] = r.params;
    d["stats"] = statsDict(r.stats);
    d["dual_evals"] = r.dual_evals;
    out.append(d);
  }
  return out;
}

// ---- the free-running cycle ---------------------------------------------------

const char* cycleStatusName(tavix::CycleStatus s) {
  // Failed leaves the switch and shares the return with a value outside the enumeration, so a
  // status this function does not know reads as a failure.
  switch (s) {
    case tavix::CycleStatus::Converged: return "converged";
    case tavix::CycleStatus::NotConverged: return "not_converged";
    case tavix::CycleStatus::Failed: break;
  }
  return "failed";
}

const char* pointStatusName(tavix::CurvePointStatus s) {
  switch (s) {
    case tavix::CurvePointStatus::Converged: return "converged";
    case tavix::CurvePointStatus::Inserted: return "inserted";
    case tavix::CurvePointStatus::Unstable: return "unstable";
    case tavix::CurvePointStatus::Vanished: break;
  }
  return "vanished";
}

// The two counters are kept apart by the library, so their sum is added here: 1200 and 300 give
// 1500 evaluations.
py::dict cycleStatsDict(const tavix::CycleStats& s) {
  py::dict d;
  d["rhs_evals"] = s.rhs_evals;
  d["rhs_evals_fd"] = s.rhs_evals_fd;
  d["evaluations"] = s.rhs_evals + s.rhs_evals_fd;
  d["jacobians"] = s.jacobians;
  d["newton_iterations"] = s.newton_iterations;
  d["lu_decomps"] = s.lu_decomps;
  d["meshes"] = s.meshes;
  d["mesh_points"] = s.mesh_points;
  return d;
}

// Despite the rvalue parameter this copies the arrays, so the dict does not depend on `c`. It also
// serves as the nested "last" of periodCurve and "cycle" of cycleSensitivities.
py::dict cycleDict(tavix::FreeRunningCycle&& c) {
  py::dict d;
  d["status"] = cycleStatusName(c.status);
  d["message"] = decodeText(c.message);
  d["period"] = c.period;
  // Given a pointer and no owner, pybind11 copies the data, unlike the call in ownArray that
  // passes a capsule.
  d["time"] = py::array_t<double>(static_cast<py::ssize_t>(c.time.size()), c.time.data());
  // The array is sized from rows and columns and filled from the flat values, so the two counts
  // must multiply to the number of values.
  py::array_t<double> states({static_cast<py::ssize_t>(c.states.rows), static_cast<py::ssize_t>(c.states.cols)});
  std::copy(c.states.values.begin(), c.states.values.end(), states.mutable_data());
  d["states"] = states;
  d["residual"] = c.residual;
  py::array_t<std::complex<double>> fl(static_cast<py::ssize_t>(c.floquet.size()));
  std::copy(c.floquet.begin(), c.floquet.end(), fl.mutable_data());
  d["floquet"] = fl;
  d["floquet_trivial"] = c.floquet_trivial;
  d["floquet_max_nontrivial"] = c.floquet_max_nontrivial;
  d["stats"] = cycleStatsDict(c.stats);
  return d;
}

// Shared by the calls that solve for a cycle. A period of None leaves the default of CycleOptions
// in place; the tolerances and the mesh limit are passed on unchecked.
tavix::CycleOptions cycleOptions(const py::object& period, double relTol, double absTol, long maxMesh) {
  tavix::CycleOptions o;
  if (!period.is_none()) o.period = period.cast<double>();
  o.rel_tol = relTol;
  o.abs_tol = absTol;
  o.max_mesh_points = maxMesh;
  return o;
}

py::dict freeRunningCycle(const py::object& inputs, const py::object& seedTime, const py::object& seedData,
                          const py::object& period, double relTol, double absTol, long maxMesh,
                          const std::string& method, int degree) {
  const CoreInputs c = toCore(inputs);
  py::object check = valuesModule().attr("_float_array");
  const std::vector<double> times = vectorOf(check("seed_time", seedTime, 1));
  const tavix::Grid data = gridOf(check("seed_data", seedData, 2));
  tavix::CycleOptions o = cycleOptions(period, relTol, absTol, maxMesh);
  // "lobatto" leaves the method that CycleOptions starts with. Another name raises a ValueError
  // here, not a tavix.Error, before the GIL is released.
  if (method == "gauss") {
    o.method = tavix::CycleMethod::Gauss;
  } else if (method != "lobatto") {
    throw py::value_error("method = '" + method + "': must be 'gauss' or 'lobatto'.");
  }
  o.gauss_degree = degree;
  tavix::FreeRunningCycle r;
  {
    py::gil_scoped_release nogil;
    r = tavix::freeRunningCycle(c.inputs, times, data, o);
  }
  return cycleDict(std::move(r));
}

py::dict periodCurve(const py::object& inputs, int param, const std::vector<double>& values,
                     const py::object& seedTime, const py::object& seedData, bool factor,
                     const py::object& period, double relTol, double absTol, long maxMesh, int maxHalvings,
                     double minAmplitude, double foldMultiplier) {
  const CoreInputs c = toCore(inputs);
  py::object check = valuesModule().attr("_float_array");
  const std::vector<double> times = vectorOf(check("seed_time", seedTime, 1));
  const tavix::Grid data = gridOf(check("seed_data", seedData, 2));
  tavix::PeriodCurveOptions o;
  // The options for the single cycles are nested in those of the curve, so the tolerances given
  // here apply along the whole of it.
  o.cycle = cycleOptions(period, relTol, absTol, maxMesh);
  o.factor = factor;
  o.max_halvings = maxHalvings;
  o.min_amplitude = minAmplitude;
  o.fold_multiplier = foldMultiplier;
  tavix::PeriodCurve r;
  {
    py::gil_scoped_release nogil;
    r = tavix::periodCurve(c.inputs, param, values, times, data, o);
  }
  py::dict d;
  py::list points;
  for (const tavix::PeriodCurvePoint& p : r.points) {
    py::dict q;
    q["value"] = p.value;
    q["param_value"] = p.param_value;
    q["period"] = p.period;
    q["floquet_max_nontrivial"] = p.floquet_max_nontrivial;
    q["amplitude"] = p.amplitude;
    q["status"] = pointStatusName(p.status);
    q["stats"] = cycleStatsDict(p.stats);
    points.append(q);
  }
  d["points"] = points;
  d["complete"] = r.complete;
  d["ends"] = r.ends;
  d["stop_reason"] = decodeText(r.stop_reason);
  // The last cycle is converted in full, with times and states; the points above carry summary
  // numbers alone.
  d["last"] = cycleDict(std::move(r.last));
  return d;
}

// ---- the dynamics: sensitivities, steady states, continuation ---------------

py::array_t<double> vectorArray(const std::vector<double>& v) {
  // Copies, so the source may be const and stays usable. ownArray avoids the copy but empties its
  // vector.
  return py::array_t<double>(static_cast<py::ssize_t>(v.size()), v.data());
}

py::array_t<std::complex<double>> complexArray(const std::vector<std::complex<double>>& v) {
  // Allocates first and fills afterwards; the array owns its memory from the start, and an empty
  // vector gives an array of length 0.
  py::array_t<std::complex<double>> a(static_cast<py::ssize_t>(v.size()));
  std::copy(v.begin(), v.end(), a.mutable_data());
  return a;
}

py::dict cycleSensitivities(const py::object& inputs, const py::object& seedTime, const py::object& seedData,
                            const py::object& period, double relTol, double absTol, long maxMesh,
                            int referenceState) {
  const CoreInputs c = toCore(inputs);
  py::object check = valuesModule().attr("_float_array");
  const std::vector<double> times = vectorOf(check("seed_time", seedTime, 1));
  const tavix::Grid data = gridOf(check("seed_data", seedData, 2));
  const tavix::CycleOptions o = cycleOptions(period, relTol, absTol, maxMesh);
  tavix::CycleSensitivities r;
  {
    py::gil_scoped_release nogil;
    r = tavix::cycleSensitivities(c.inputs, times, data, o, referenceState);
  }
  py::dict d;
  d["status"] = cycleStatusName(r.status);
  d["message"] = decodeText(r.message);
  d["params"] = vectorArray(r.params);
  d["period"] = vectorArray(r.period);
  d["dperiod"] = vectorArray(r.dperiod);
  d["reference_state"] = r.reference_state;
  d["entrained"] = r.entrained;
  d["peak_time"] = vectorArray(r.peak_time);
  d["amplitude"] = vectorArray(r.amplitude);
  // The grids are moved and the vectors copied; either way r is left behind when the function
  // returns, so no grid may be converted twice.
  d["phase"] = gridArray(std::move(r.phase));
  d["log_amplitude"] = gridArray(std::move(r.log_amplitude));
  d["prc_time"] = vectorArray(r.prc_time);
  d["adjoint"] = gridArray(std::move(r.adjoint));
  d["light_prc"] = vectorArray(r.light_prc);
  d["solve_ms"] = r.solve_ms;
  d["sensitivity_ms"] = r.sensitivity_ms;
  d["cycle"] = cycleDict(std::move(r.cycle));
  return d;
}

// Copies the vectors, so the dict does not refer to r. The message goes through decodeText, and
// the eigenvalues arrive as a complex array.
py::dict steadyStateDict(tavix::SteadyState&& r) {
  py::dict d;
  d["found"] = r.found;
  d["message"] = decodeText(r.message);
  d["states"] = vectorArray(r.states);
  d["eigenvalues"] = complexArray(r.eigenvalues);
  d["stable"] = r.stable;
  d["verdict"] = r.verdict;
  d["residual"] = r.residual;
  d["time"] = r.time;
  d["newton_steps"] = r.newton_steps;
  d["start"] = vectorArray(r.start);
  return d;
}

py::dict steadyState(const py::object& inputs, double run, const py::object& time, const py::object& start,
                     double tol) {
  const CoreInputs c = toCore(inputs);
  tavix::SteadyStateOptions o;
  o.run = run;
  // None leaves the default of the options, here for `time` and below for `start`; a given start
  // must be 1-D.
  if (!time.is_none()) o.time = time.cast<double>();
  if (!start.is_none()) {
    py::object check = valuesModule().attr("_float_array");
    o.start = vectorOf(check("start", start, 1));
  }
  o.tol = tol;
  tavix::SteadyState r;
  {
    py::gil_scoped_release nogil;
    r = tavix::steadyState(c.inputs, o);
  }
  return steadyStateDict(std::move(r));
}

// A continuation's progress hook from Python, asked with the GIL after each
// point: Python's signal handlers run first (a Ctrl-C stops the continuation,
// which returns the curves so far), then progress(stage, points, value,
// value2) when given, whose False stops it too. Another exception stops it
// and is raised again once the continuation has returned.
class ContinuationHook {
 public:
  // Holds a reference to a Python object, so it has to be created and destroyed with the GIL. In
  // continuation and entrainmentRegion it is a local outside the block that releases the GIL,
  // which ensures both.
  explicit ContinuationHook(py::object progress) : progress_(std::move(progress)) {}
  // Returns true to go on and false to stop. Python exceptions end inside it, so none of them
  // passes through the library's code; what has to be raised is kept for raiseIfRaised.
  bool operator()(const tavix::ContinuationProgress& p) {
    // Declared outside the try so that the GIL is still held while the handler examines and stores
    // the exception.
    py::gil_scoped_acquire gil;
    try {
      if (PyErr_CheckSignals() != 0) throw py::error_already_set();
      // Without a callback the signals have still been looked at, so Ctrl-C works either way.
      if (progress_.is_none()) return true;
      const py::object r = progress_(p.stage, p.points, p.value, p.value2);
      // Just Python's own False stops. A callback that returns nothing gives None and goes on, and
      // so does one that returns 0.
      return !(py::isinstance<py::bool_>(r) && !r.cast<bool>());
    } catch (py::error_already_set& e) {
      // A KeyboardInterrupt, from a signal or from the callback itself, is not kept: the curves so
      // far are returned as a normal result. Another exception is stored and wins over the curves.
      if (!e.matches(PyExc_KeyboardInterrupt)) raised_ = std::move(e);
      return false;
    }
  }
  void hook(tavix::ContinuationOptions& o) {
    // Stores the address of this object in the options, so it must not be moved or go out of scope
    // before the continuation has returned.
    o.progress = [this](const tavix::ContinuationProgress& p) { return (*this)(p); };
  }
  // With the GIL: the exception the hook met, raised again.
  void raiseIfRaised() {
    if (raised_) throw *raised_;
  }

 private:
  py::object progress_;
  std::optional<py::error_already_set> raised_;
};

// One layout for all kinds of branches, so the fields for a second parameter are filled in for
// one-parameter curves too, with whatever the library left in them. The states of the last
// solution are moved out of b.
py::dict branchDict(tavix::Branch&& b) {
  py::dict d;
  d["kind"] = b.kind;
  d["ok"] = b.ok;
  d["message"] = decodeText(b.message);
  d["stop_reason"] = decodeText(b.stop_reason);
  py::list points;
  for (const tavix::BranchPoint& p : b.points) {
    py::dict q;
    q["value"] = p.value;
    q["param_value"] = p.param_value;
    q["states"] = vectorArray(p.states);
    q["period"] = p.period;
    q["amplitude"] = vectorArray(p.amplitude);
    q["spectrum"] = complexArray(p.spectrum);
    q["stable"] = p.stable;
    q["value2"] = p.value2;
    q["param_value2"] = p.param_value2;
    points.append(q);
  }
  d["points"] = points;
  py::list special;
  for (const tavix::SpecialPoint& p : b.special) {
    py::dict q;
    q["kind"] = p.kind;
    q["value"] = p.value;
    q["param_value"] = p.param_value;
    q["index"] = p.index;
    q["states"] = vectorArray(p.states);
    q["period"] = p.period;
    q["omega"] = p.omega;
    q["amplitude"] = vectorArray(p.amplitude);
    q["value2"] = p.value2;
    q["param_value2"] = p.param_value2;
    special.append(q);
  }
  d["special"] = special;
  d["last_time"] = vectorArray(b.last_time);
  d["last_states"] = gridArray(std::move(b.last_states));
  d["newton_iterations"] = b.newton_iterations;
  d["factorisations"] = b.factorisations;
  d["interrupted"] = b.interrupted;
  return d;
}

// Picks the library call from `kind`. The argument checks and the option set-up are shared;
// parameters that a kind does not use are accepted and ignored. Returns a dict, or a list of dicts
// when two fold curves are requested.
py::object continuation(const py::object& inputs, const std::string& kind, int param, double from, double to,
                      const py::object& seedTime, const py::object& seedData, const py::object& hopf, bool factor,
                      double step, double maxStep, double minStep, int maxPoints, const py::object& period,
                      double relTol, double absTol, long maxMesh, double run, double hopfAmplitude,
                      int param2, double from2, double to2, const py::object& progress, double otherTo2) {
  const CoreInputs c = toCore(inputs);
  tavix::ContinuationOptions o;
  ContinuationHook hook(progress);
  hook.hook(o);
  o.factor = factor;
  o.step = step;
  o.max_step = maxStep;
  o.min_step = minStep;
  o.max_points = maxPoints;
  o.cycle = cycleOptions(period, relTol, absTol, maxMesh);
  o.steady.run = run;
  o.hopf_amplitude = hopfAmplitude;
  std::vector<double> times;
  tavix::Grid data;
  tavix::SpecialPoint sp;
  // None leaves the times and rows empty; the kinds "steady" and "hopf" do not read them.
  if (!seedTime.is_none()) {
    py::object check = valuesModule().attr("_float_array");
    times = vectorOf(check("seed_time", seedTime, 1));
    data = gridOf(check("seed_data", seedData, 2));
  }
  // Copies the four fields named here; the rest of the point keeps its defaults. A non-empty
  // sp.kind later tells that a starting point was given.
  if (!hopf.is_none()) {
    sp.kind = hopf.attr("kind").cast<std::string>();
    sp.value = hopf.attr("value").cast<double>();
    sp.param_value = hopf.attr("param_value").cast<double>();
    sp.states = vectorOf(hopf.attr("states"));
  }
  // NaN stands for "not given", since any ordinary number could be a real target value; it is the
  // default of other_to2 in the module definition.
  if (kind == "cycle_fold" && !std::isnan(otherTo2)) {  // both ways from one search: a list
    std::vector<tavix::Branch> both;
    {
      py::gil_scoped_release nogil;
      both = tavix::continueCycleFoldCurves(c.inputs, param, from, to, times, data, param2, from2, {to2, otherTo2},
                                            o);
    }
    // Before the conversion: if the callback raised, its exception replaces the curves.
    hook.raiseIfRaised();
    py::list out;
    for (tavix::Branch& b : both) out.append(branchDict(std::move(b)));
    return out;
  }
  tavix::Branch b;
  {
    py::gil_scoped_release nogil;
    if (kind == "steady") {
      b = tavix::continueSteadyStates(c.inputs, param, from, to, o);
    } else if (kind == "hopf") {
      b = tavix::continueHopfCurve(c.inputs, param, sp, param2, from, to, from2, to2, o);
    } else if (kind == "cycle_fold") {
      b = tavix::continueCycleFoldCurve(c.inputs, param, from, to, times, data, param2, from2, to2, o);
    } else if (!sp.kind.empty()) {
      // The two branches for cycles: with a starting point the curve begins there and `from` is
      // not used, otherwise it begins at the seed with the parameter at `from`. They take whatever
      // kind the tests above did not name.
      b = tavix::continueCyclesFromHopf(c.inputs, param, sp, to, o);
    } else {
      b = tavix::continueCycles(c.inputs, param, from, to, times, data, o);
    }
  }
  hook.raiseIfRaised();
  return branchDict(std::move(b));
}

py::dict entrainmentRegion(const py::object& inputs, double period, double amount, double light, double lightFraction,
                           double periodMin, double periodMax, double amountMin, double amountMax,
                           int settlePeriods, double step, double maxStep, double minStep, int maxPoints,
                           double relTol, double absTol, long maxMesh, const py::object& progress) {
  const CoreInputs c = toCore(inputs);
  ContinuationHook hook(progress);
  tavix::EntrainmentOptions e;
  e.period = period;
  e.amount = amount;
  e.light = light;
  e.light_fraction = lightFraction;
  e.period_min = periodMin;
  e.period_max = periodMax;
  e.amount_min = amountMin;
  e.amount_max = amountMax;
  e.settle_periods = settlePeriods;
  tavix::ContinuationOptions o;
  o.step = step;
  o.max_step = maxStep;
  o.min_step = minStep;
  o.max_points = maxPoints;
  // No period is passed for the cycle solver; the one given by the caller goes into the
  // entrainment options above.
  o.cycle = cycleOptions(py::none(), relTol, absTol, maxMesh);
  hook.hook(o);
  tavix::EntrainmentRegion r;
  {
    py::gil_scoped_release nogil;
    r = tavix::entrainmentRegion(c.inputs, e, o);
  }
  // Raised before the dict is built, so an exception from the callback is not hidden by a partial
  // region.
  hook.raiseIfRaised();
  py::dict d;
  d["ok"] = r.ok;
  d["message"] = decodeText(r.message);
  d["interrupted"] = r.interrupted;
  d["periods"] = branchDict(std::move(r.periods));
  py::list edges;
  for (tavix::Branch& b : r.edges) edges.append(branchDict(std::move(b)));
  d["edges"] = edges;
  return d;
}

}  // namespace

PYBIND11_MODULE(_core, m) {
  m.doc() =
      "The compiled core of tavix: runs of the clock model in-process. See help(tavix) and "
      "help(tavix.Inputs).";
  // Imported while this module is being set up, so a failure there makes the import of the core
  // fail as well.
  py::module_ values = py::module_::import("tavix._values");
  for (const char* name :
       {"Error", "Result", "ParamChange", "StateChange", "STATE_CODES", "SOLVERS"}) {
    // The same objects under a second name: an Error caught through this module is the class that
    // raiseError raises, which it looks up in tavix._values.
    m.attr(name) = values.attr(name);
  }

  m.def("simulate", &simulate, py::arg("inputs"), py::arg("tmax"),
        R"(simulate(inputs, tmax) -> Result

Runs `inputs` (a tavix.Inputs) from 0 to `tmax` hours, as the program runs a
working directory: span by span with the solver of the settings, or the
limit-cycle search from the inputs' seed for solver "bvp4c". Returns the
tables the program writes, at full precision. A run cut short returns its
rows with outcome "cut_short" and the message; a failure raises tavix.Error
with the message the program leaves in ReturnMsg.txt. Ctrl-C stops the run
within about 50 ms and raises KeyboardInterrupt.

Example:
    inp = tavix.read_workdir("run/example", "clock")
    inp.params[9] *= 1.1
    res = tavix.simulate(inp, 240)
    res.time, res.data[:, 0], res.stats["steps"])");

  m.def("simulate_many", &simulateMany, py::arg("inputs"), py::arg("tmax"),
        py::arg("threads") = py::none(), py::arg("errors") = "raise",
        py::arg("progress") = py::none(),
        R"(simulate_many(inputs, tmax, threads=None, errors="raise", progress=None) -> list of Result

Runs every tavix.Inputs of the list on `threads` threads (None or 0: one per core)
without the GIL and returns their results in input order, each the same as
simulate() gives. `tmax` is one end time for all or one per input.
errors="raise" raises the tavix.Error of the first failed input (by
position; its `index` attribute says which); errors="return" puts the
tavix.Error in that input's place instead. `progress(done, total)`, when
given, is called after each finished run (e.g. a tqdm bar's update). Ctrl-C
stops the call: the runs under way finish, no new one starts.)");

  m.def("limit_cycle", &limitCycle, py::arg("inputs"), py::arg("seed_time"),
        py::arg("seed_data"), py::arg("tmax") = py::none(), py::arg("nmax") = py::none(),
        py::arg("rel_tol") = py::none(), py::arg("abs_tol") = py::none(),
        R"(limit_cycle(inputs, seed_time, seed_data, tmax=None, nmax=None, rel_tol=None, abs_tol=None) -> Result

Searches for a periodic solution from a seed: `seed_time` (1-D) and
`seed_data` (one row per time, one column per output code), e.g. the time
and data of an earlier result. The inputs need the 17 state codes as
outputs, in state order, and the largest number of mesh points: `nmax`
here, else the inputs' own. `tmax` (default: the last seed time) ends the
run as the program's tmax does. outcome is "complete" with message
"Limit cycle found successfully!" when a cycle was found, or "seed" when the
seed comes back ("BVS does not converge! Using seed instead." or "Limit
cycle not found! Using seed instead."). `rel_tol` and `abs_tol` are the
search's tolerances (default: the program's, 1e-3 and 1e-6); smaller values
bring the cycle closer to the true one, with more mesh points. A value that
is not a finite number > 0 raises tavix.Error naming it.)");

  m.def("read_workdir", &readWorkdir, py::arg("path"), py::arg("modelname"),
        R"(read_workdir(path, modelname) -> Inputs

Reads the working directory `path` as the program would for model
`modelname` (Settings.txt, <modelname>.ops, Params.txt, States.txt, LD.txt,
Temp.txt, Vern.txt, <modelname>.pmpt, <modelname>.stpt and, for solver
"bvp4c", the seed files Time.txt and Data.txt) without consuming or
changing any file. Raises tavix.Error with the program's message when the
program would fail reading them.)");

  // py::arg names are matched to the C++ parameters by position. The compiler catches a wrong
  // count but not two swapped names, so this list and the signature have to be changed together.
  m.def("_free_running_cycle", &freeRunningCycle, py::arg("inputs"), py::arg("seed_time"),
        py::arg("seed_data"), py::arg("period"), py::arg("rel_tol"), py::arg("abs_tol"),
        py::arg("max_mesh_points"), py::arg("method"), py::arg("degree"),
        "The free-running cycle as a dict (see tavix.free_running_cycle).");
  m.def("_period_curve", &periodCurve, py::arg("inputs"), py::arg("param"), py::arg("values"),
        py::arg("seed_time"), py::arg("seed_data"), py::arg("factor"), py::arg("period"),
        py::arg("rel_tol"), py::arg("abs_tol"), py::arg("max_mesh_points"), py::arg("max_halvings"),
        py::arg("min_amplitude"), py::arg("fold_multiplier"), "The period curve as a dict (see tavix.period_curve).");

  // the dynamics (see tavix.analysis)
  m.def("_simulate_sensitivities", &simulateSensitivities, py::arg("inputs"), py::arg("tmax"),
        py::arg("params"), py::arg("threads"), py::arg("control_sensitivities") = false,
        "Runs with forward sensitivities as dicts (see tavix.simulate_sensitivities).");
  m.def("_cycle_sensitivities", &cycleSensitivities, py::arg("inputs"), py::arg("seed_time"),
        py::arg("seed_data"), py::arg("period"), py::arg("rel_tol"), py::arg("abs_tol"),
        py::arg("max_mesh_points"), py::arg("reference_state"),
        "The free-running cycle's sensitivities as a dict (see tavix.sensitivities).");
  m.def("_steady_state", &steadyState, py::arg("inputs"), py::arg("run"), py::arg("time"), py::arg("start"),
        py::arg("tol"), "A steady state with its eigenvalues as a dict (see tavix.steady_state).");
  // The defaults from param2 on let callers of one-parameter kinds leave those arguments out.
  // other_to2 uses NaN as its "not given" mark, which continuation tests with isnan.
  m.def("_continuation", &continuation, py::arg("inputs"), py::arg("kind"), py::arg("param"), py::arg("from_value"),
        py::arg("to_value"), py::arg("seed_time"), py::arg("seed_data"), py::arg("hopf"), py::arg("factor"),
        py::arg("step"), py::arg("max_step"), py::arg("min_step"), py::arg("max_points"), py::arg("period"),
        py::arg("rel_tol"), py::arg("abs_tol"), py::arg("max_mesh_points"), py::arg("run"),
        py::arg("hopf_amplitude"), py::arg("param2") = 0, py::arg("from2") = 0.0, py::arg("to2") = 0.0,
        py::arg("progress") = py::none(), py::arg("other_to2") = std::numeric_limits<double>::quiet_NaN(),
        "A branch by continuation as a dict (see tavix.continuation); with kind \"cycle_fold\" and other_to2 "
        "the curves towards to2 and other_to2 from one search for the fold, as a list of dicts.");
  m.def("_entrainment_region", &entrainmentRegion, py::arg("inputs"), py::arg("period"), py::arg("amount"),
        py::arg("light"), py::arg("light_fraction"), py::arg("period_min"), py::arg("period_max"), py::arg("amount_min"),
        py::arg("amount_max"), py::arg("settle_periods"), py::arg("step"), py::arg("max_step"),
        py::arg("min_step"), py::arg("max_points"), py::arg("rel_tol"), py::arg("abs_tol"),
        py::arg("max_mesh_points"), py::arg("progress") = py::none(), "The entrainment region as a dict (see tavix.entrainment_region).");

  m.def("solver_names", &tavix::solverNames, "The solver names the settings take.");
  // The text is encoded first, so bytes that were escaped on decoding reach the parser in their
  // original form.
  m.def(
      "_text_to_number", [](const py::object& text) { return tavix::textToNumber(encodeText(text)); },
      py::arg("text"), "Decimal text to number as the program reads tmax and the settings.");
  m.def("_validate", &validate, py::arg("inputs"),
        "The library's checks of inputs built by hand: a list of messages (empty: none).");
  m.def("_validate_seed", &validateSeed, py::arg("seed_time"), py::arg("seed_data"),
        "The library's checks of a seed (float64 times, 2-D float64 rows): a list of messages.");
  {
    // Inputs with the library's rules: the values' Inputs checks types and
    // shapes and asks its class for the rules on the values, so the values
    // never import the core (the core imports them)
    py::object base = values.attr("Inputs");
    // The class body for the three-argument call of type() below, which makes a subclass of the
    // values' Inputs without any Python source.
    py::dict body;
    // Empty slots add no attribute storage, so the subclass does not give its instances a __dict__
    // that the base class lacks.
    body["__slots__"] = py::tuple();
    // Together with __qualname__ this gives the path under which the class can be found again,
    // which pickling by reference depends on.
    body["__module__"] = "tavix._core";
    body["__qualname__"] = "Inputs";
    body["__doc__"] = base.attr("__doc__");
    py::module_ builtins = py::module_::import("builtins");
    // Needs _validate and _validate_seed to be defined on the module already, so this block has to
    // follow their definitions. staticmethod makes a lookup through an instance return the plain
    // function, with no instance put in front of the arguments.
    body["_rules"] = builtins.attr("staticmethod")(m.attr("_validate"));
    body["_seed_rules"] = builtins.attr("staticmethod")(m.attr("_validate_seed"));
    // inputsFromCore looks the class up under this name at each call, so the objects read_workdir
    // returns are instances of it and use its rules.
    m.attr("Inputs") = builtins.attr("type")("Inputs", py::make_tuple(base), body);
  }
  m.def("_equation_texts", &tavix::equationTexts,
        "The 17 rate equations as S-expressions of the formulas the run evaluates.");
  m.def("_read_run_status", &readRunStatus, py::arg("message"), py::arg("have_rows"),
        py::arg("settings_left"),
        "How a run ended: {'status', 'search', 'reason'} from its status message (None: no "
        "status file), whether result rows are there and whether Settings.txt was left.");
  m.def(
      "_read_changes",
      [](const py::object& path, const py::object& modelname) {
        const std::string dir = pathText(path);
        tavix::Changes c;
        try {
          c = tavix::readChanges(dir, encodeText(modelname));
        } catch (const std::exception& e) {
          // Can raise directly from the handler because this function keeps the GIL while it
          // reads, unlike readWorkdir.
          raiseError(e.what());
        }
        py::object values = valuesModule();
        py::object PC = values.attr("ParamChange"), SC = values.attr("StateChange");
        py::list pcs, scs;
        for (const auto& p : c.params) {
          // The type byte is turned into a one-character str as in inputsFromCore, so toCore
          // accepts these records unchanged.
          pcs.append(PC(p.param, p.on, p.off, p.size, decodeText(std::string(1, p.type))));
        }
        for (const auto& st : c.states) {
          scs.append(SC(st.state, st.time, st.size, decodeText(std::string(1, st.type))));
        }
        return py::make_tuple(pcs, scs);
      },
      py::arg("path"), py::arg("modelname"),
      "The changes of <modelname>.pmpt and .stpt in a directory, as the program reads them: "
      "(param_changes, state_changes).");
}
