#include "scripting/EmbeddedPython.h"

namespace arvane::scripting {

namespace {

// Runs once per engine with the full builtins in a private namespace; scripts
// only ever see the dictionaries and functions it hands out.
constexpr std::string_view kSandboxRuntime = R"PY(
import ast
import builtins as _b
import re
import sys
import sysconfig
import types

_SUFFIX = " is blocked by the Arvane script sandbox"

class SandboxViolation(Exception):
    pass

LEGACY_BLOCKED = frozenset("""os subprocess socket ctypes sys shutil pathlib importlib multiprocessing threading
 _thread resource signal platform pickle marshal tempfile glob fcntl pty select mmap webbrowser venv site io""".split())
NETWORK = frozenset("""socket _socket select selectors ssl _ssl asyncio asyncore asynchat socketserver urllib http
 ftplib smtplib smtpd poplib imaplib nntplib telnetlib xmlrpc wsgiref cgi cgitb webbrowser antigravity""".split())
PROCESS = frozenset("""os posix nt subprocess _posixsubprocess _winapi multiprocessing concurrent threading _thread
 _threading_local pty signal resource fcntl termios tty pwd grp syslog msvcrt winreg _winreg getpass readline
 rlcompleter cmd ensurepip pip setuptools distutils pkg_resources venv site sysconfig platform""".split())
INTROSPECTION = frozenset("""sys inspect gc code codeop runpy pkgutil zipimport builtins __builtin__ __main__
 importlib imp ctypes _ctypes cffi _cffi_backend pdb bdb trace tracemalloc faulthandler cProfile profile pstats
 timeit pydoc pydoc_data doctest unittest test modulefinder annotationlib symtable tkinter turtle idlelib lib2to3
 py_compile compileall zipapp dis""".split())
FILES = frozenset("""io _io pathlib shutil tempfile glob zipfile tarfile gzip bz2 lzma shelve dbm sqlite3 fileinput
 filecmp linecache tokenize codecs mailbox pickle _pickle pickletools marshal mmap netrc wave sunau aifc chunk
 audioop imghdr sndhdr logging.config logging.handlers""".split())
STD_BLOCKED = NETWORK | PROCESS | INTROSPECTION | FILES
TRANSITIVE_TOP = frozenset("""socket _socket ssl _ssl ctypes _ctypes cffi _cffi_backend subprocess _posixsubprocess
 multiprocessing _multiprocessing pty asyncio selectors ftplib smtplib poplib imaplib telnetlib nntplib xmlrpc
 socketserver webbrowser runpy code codeop pdb bdb trace cProfile profile timeit pydoc doctest unittest sqlite3
 _sqlite3 tkinter _tkinter turtle idlelib ensurepip pip setuptools distutils venv msvcrt winreg _winapi""".split())
TRANSITIVE_FULL = frozenset("""urllib.request urllib.response urllib.robotparser http.client http.server
 http.cookiejar wsgiref.simple_server logging.config concurrent.futures.process""".split())
GRAPH_ATTRS = frozenset("""__subclasses__ __bases__ __base__ __mro__ __globals__ __builtins__ __code__ __closure__
 __loader__ __spec__ __getattribute__ __reduce__ __reduce_ex__ __self__ __dict__ __func__ __wrapped__
 __kwdefaults__ __import__ gi_frame gi_code gi_yieldfrom cr_frame cr_code cr_await ag_frame ag_code ag_await
 f_globals f_locals f_builtins f_back f_code tb_frame func_globals""".split())
HOST_MODULE_ATTRS = frozenset("""os sys subprocess socket ctypes importlib shutil threading builtins posix nt io
 pathlib _os _sys _subprocess _socket _threading _ctypes _io _posixsubprocess _shutil _importlib _posix _nt _thread
 _sysconfig _builtins tempfile glob signal pickle marshal urllib http ssl asyncio selectors fcntl pty inspect gc
 pkgutil zipimport sysconfig multiprocessing tarfile zipfile shelve dbm sqlite3 linecache tokenize atexit smtplib
 ftplib poplib imaplib telnetlib socketserver webbrowser cffi""".split())
_STD_ATTRS = GRAPH_ATTRS | HOST_MODULE_ATTRS
STD_BAD_NAMES = frozenset(("__builtins__", "__loader__", "__spec__"))
_MODULE_PRIVATE_OK = frozenset(("__name__", "__doc__", "__all__", "__version__", "__file__"))
_DROP = frozenset("""open exec eval compile input breakpoint help exit quit copyright credits license __loader__
 __spec__ __import__""".split())
_FMT_ATTR = re.compile(r"\{[^{}]*?\.\s*_")
_ModuleType = types.ModuleType


def _refuse(what, node=None, filename=None):
    where = ""
    line = getattr(node, "lineno", 0) if node is not None else 0
    if line:
        where = " (%s, line %d)" % (filename or "<script>", line)
    raise SandboxViolation(what + _SUFFIX + where)


def check_tree(tree, mode, filename):
    for node in ast.walk(tree):
        if isinstance(node, ast.Attribute):
            if node.attr in _STD_ATTRS:
                _refuse("access to attribute '%s'" % node.attr, node, filename)
        elif isinstance(node, ast.Name):
            if node.id in STD_BAD_NAMES:
                _refuse("use of '%s'" % node.id, node, filename)
        elif isinstance(node, ast.ImportFrom):
            for alias in node.names:
                if alias.name in _STD_ATTRS:
                    _refuse("import of '%s'" % alias.name, node, filename)
        elif isinstance(node, ast.Constant):
            if isinstance(node.value, str) and "{" in node.value and _FMT_ATTR.search(node.value):
                _refuse("a format string that reads a private attribute", node, filename)
        elif isinstance(node, ast.MatchClass):
            for name in node.kwd_attrs:
                if name in _STD_ATTRS:
                    _refuse("access to attribute '%s'" % name, node, filename)


def make_checker(mode):
    def checker(tree):
        check_tree(tree, mode, "<script>")
    return checker


def compile_source(source, filename, mode):
    tree = ast.parse(source, filename, "exec")
    check_tree(tree, mode, filename)
    return compile(tree, filename, "exec")


def _clean(name):
    # A str subclass could answer the membership test differently from the
    # real lookup; join always hands back a plain copy.
    if isinstance(name, str) and type(name) is not str:
        return "".join([name])
    return name


def _check_std(name, obj=None, has_obj=False):
    name = _clean(name)
    if isinstance(name, str):
        if name in _STD_ATTRS:
            raise SandboxViolation("access to attribute '%s'%s" % (name, _SUFFIX))
        if has_obj and name.startswith("_") and isinstance(obj, _ModuleType) and name not in _MODULE_PRIVATE_OK:
            raise SandboxViolation("access to the private module attribute '%s'%s" % (name, _SUFFIX))
    return name


_real_getattr = _b.getattr
_real_hasattr = _b.hasattr
_real_setattr = _b.setattr
_real_delattr = _b.delattr
_real_vars = _b.vars
_NO_DEFAULT = object()


def _std_getattr(obj, name, default=_NO_DEFAULT):
    name = _check_std(name, obj, True)
    if default is _NO_DEFAULT:
        return _real_getattr(obj, name)
    return _real_getattr(obj, name, default)


def _std_hasattr(obj, name):
    return _real_hasattr(obj, _check_std(name, obj, True))


def _std_setattr(obj, name, value):
    return _real_setattr(obj, _check_std(name, obj, True), value)


def _std_delattr(obj, name):
    return _real_delattr(obj, _check_std(name, obj, True))


def _std_vars(*args):
    if args and isinstance(args[0], (_ModuleType, type)):
        raise SandboxViolation("vars() of a module or class" + _SUFFIX)
    return _real_vars(*args)


def _checked_names(names):
    out = []
    for name in names:
        name = _clean(name)
        if not isinstance(name, str):
            raise TypeError("attribute name must be a string")
        for part in name.split("."):
            _check_std(part)
        out.append(name)
    return out


def _module_copy(module, replace, drop):
    proxy = _Proxy(module.__name__)
    d = object.__getattribute__(proxy, "__dict__")
    for key, value in module.__dict__.items():
        if key not in drop:
            d[key] = value
    d.update(replace)
    return proxy


class _Proxy(_ModuleType):
    def __setattr__(self, name, value):
        raise SandboxViolation("assignment to a library module" + _SUFFIX)

    def __delattr__(self, name):
        raise SandboxViolation("deletion from a library module" + _SUFFIX)


def _standard_replacements(name):
    if name == "operator":
        import operator
        return ({"attrgetter": lambda *names: operator.attrgetter(*_checked_names(names)),
                 "methodcaller": lambda name, *a, **k: operator.methodcaller(_checked_names([name])[0], *a, **k)},
                ())
    if name == "string":
        import string

        class Formatter(string.Formatter):
            def get_field(self, field_name, args, kwargs):
                for part in re.findall(r"\.([^.\[]+)", field_name):
                    _check_std(part)
                return super().get_field(field_name, args, kwargs)

        return ({"Formatter": Formatter}, ())
    if name == "typing":
        return ({}, ("get_type_hints", "ForwardRef", "evaluate_forward_ref"))
    if name == "functools":
        return ({}, ("singledispatch", "singledispatchmethod"))
    if name == "types":
        return ({}, ("CodeType", "FrameType"))
    return None


_COPIED = ("operator", "string", "typing", "functools", "types")


def _blocked(name, table):
    parts = name.split(".")
    for i in range(1, len(parts) + 1):
        if ".".join(parts[:i]) in table:
            return True
    return False


def _make_import(table, standard):
    real_import = _b.__import__
    copies = {}

    def guarded_import(name, globals=None, locals=None, fromlist=(), level=0):
        name = _clean(name)
        if not isinstance(name, str):
            raise TypeError("module name must be a string")
        if level != 0:
            raise ImportError("import of '%s' is blocked by the Arvane script sandbox" % ("." * level + name))
        if _blocked(name, table):
            raise ImportError("import of '%s' is blocked by the Arvane script sandbox" % name)
        if standard and any(p.startswith("_") and p != "__future__" for p in name.split(".")):
            raise ImportError("import of '%s' is blocked by the Arvane script sandbox" % name)
        for item in fromlist or ():
            item = _clean(item)
            if isinstance(item, str) and (_blocked(name + "." + item, table) or
                                          (standard and (item.startswith("_") or item in _STD_ATTRS))):
                raise ImportError("import of '%s' is blocked by the Arvane script sandbox" % (name + "." + item))
        module = real_import(name, None, None, fromlist, 0)
        if standard and name in _COPIED and (fromlist or "." not in name):
            copy = copies.get(name)
            if copy is None and name in sys.modules:
                replace, drop = _standard_replacements(name)
                copy = copies[name] = _module_copy(sys.modules[name], replace, drop)
            if copy is not None:
                return copy
        return module

    return guarded_import


def build_builtins(mode):
    d = {k: v for k, v in _b.__dict__.items() if k not in _DROP}
    if mode == "legacy":
        d["__import__"] = _make_import(LEGACY_BLOCKED, False)
    else:
        d["__import__"] = _make_import(STD_BLOCKED, True)
        d["getattr"] = _std_getattr
        d["hasattr"] = _std_hasattr
        d["setattr"] = _std_setattr
        d["delattr"] = _std_delattr
        d["vars"] = _std_vars
    d["SandboxViolation"] = SandboxViolation
    return d


def transitive_sets():
    return (sorted(TRANSITIVE_TOP), sorted(TRANSITIVE_FULL))


def lib_roots():
    roots = []
    for key in ("stdlib", "platstdlib", "purelib", "platlib"):
        try:
            path = sysconfig.get_path(key)
        except Exception:
            path = None
        if path and path not in roots:
            roots.append(path)
    return roots


def preload_strict():
    pass
)PY";

// Executed afresh into a private dictionary with the full builtins; the
// operator's code becomes the body of transform(value).
constexpr std::string_view kFunctionBodyRunner = R"PY(
import ast
import json

def _tail():
    tree = ast.parse("def _f():\n    try:\n        return result\n    except NameError:\n        return None\n")
    return tree.body[0].body


def run(src, value, g, chk=None):
    tree = ast.parse(src, "<script>", "exec")
    if chk is not None:
        chk(tree)
    args = ast.arguments(posonlyargs=[], args=[ast.arg(arg="value")], vararg=None, kwonlyargs=[],
                         kw_defaults=[], kwarg=None, defaults=[])
    fn = ast.FunctionDef(name="transform", args=args, body=tree.body + _tail(), decorator_list=[],
                         returns=None, type_comment=None)
    module = ast.Module(body=[fn], type_ignores=[])
    ast.fix_missing_locations(module)
    exec(compile(module, "<script>", "exec"), g)
    return g["transform"](value)


def load(s):
    return json.loads(s)


def dump(r):
    return json.dumps(r, default=str, allow_nan=False, separators=(",", ":"))
)PY";

constexpr std::string_view kApiIntrospection = R"PY(
import json
import types

_SKIP_TOP = {"custom"}


def _split_doc(obj):
    raw = getattr(obj, "__doc__", None) or ""
    if not isinstance(raw, str):
        raw = ""
    raw = raw.strip()
    if not raw:
        return ("", "")
    head, _, rest = raw.partition("\n")
    head = head.strip()
    if "(" in head and head.split("(", 1)[0].strip().isidentifier():
        return (head, rest.strip())
    return ("", raw)


def _walk(mod, prefix, out, depth):
    if depth > 3:
        return
    for name in sorted(dir(mod)):
        if name.startswith("_"):
            continue
        qualified = prefix + name
        if depth == 0 and name in _SKIP_TOP:
            out.append({"name": qualified, "kind": "namespace", "signature": "",
                        "doc": "User project scripts (arvane.custom.<name>)."})
            continue
        try:
            obj = getattr(mod, name)
        except Exception:
            continue
        if isinstance(obj, types.ModuleType):
            doc = (getattr(obj, "__doc__", None) or "").strip()
            out.append({"name": qualified, "kind": "module", "signature": "", "doc": doc})
            _walk(obj, qualified + ".", out, depth + 1)
        elif callable(obj):
            signature, doc = _split_doc(obj)
            out.append({"name": qualified, "kind": "function", "signature": signature, "doc": doc})


_entries = []
_walk(arvane, "arvane.", _entries, 0)
_result = json.dumps({"module": "arvane", "entries": _entries})
)PY";

constexpr std::string_view kStreamRedirect = R"PY(
import sys
import arvane


class _ScriptStream:
    def __init__(self, error):
        self._error = error
        self._pending = ""

    def write(self, text):
        text = str(text)
        self._pending += text
        while "\n" in self._pending:
            line, self._pending = self._pending.split("\n", 1)
            arvane._emit_output(line, self._error)
        if len(self._pending) > 8192:
            arvane._emit_output(self._pending, self._error)
            self._pending = ""
        return len(text)

    def flush(self):
        pass


sys.stdout = _ScriptStream(False)
sys.stderr = _ScriptStream(True)
)PY";

}  // namespace

std::string_view sandboxRuntimeSource() { return kSandboxRuntime; }
std::string_view functionBodyRunnerSource() { return kFunctionBodyRunner; }
std::string_view apiIntrospectionSource() { return kApiIntrospection; }
std::string_view streamRedirectSource() { return kStreamRedirect; }

}  // namespace arvane::scripting
