/*
 * Keeps four Python programs as text and hands each out as a view of a string literal, so a view
 * stays valid for the whole life of the program and nobody frees it. No Python is parsed or run
 * here, so a mistake in a text shows only when an interpreter executes it. The sandbox runtime
 * checks a script's syntax tree and builds the builtins it runs with; the body runner turns a
 * function body into `transform(value)`, using a checker such as the runtime's `make_checker`
 * returns. The other two work on the `arvane` module: one lists its contents, the other sends
 * printed text to it.
 */
#include "scripting/EmbeddedPython.h"

namespace arvane::scripting {

namespace {

// Runs once per engine with the full builtins in a private namespace; scripts
// only ever see the dictionaries and functions it hands out.
constexpr std::string_view kSandboxRuntime = R"PY(
import _string
import ast
import builtins as _b
import importlib
import enum
import json
import random
import re
import string as _string_module
import sys
import sysconfig
import types
import weakref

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


# The names of the checks the rewritten code calls; a script binding one
# would put its own function in place of the check.
_GUARD_PREFIX = "__zq_"


def _binds_guard_name(node):
    names = []
    if isinstance(node, (ast.FunctionDef, ast.AsyncFunctionDef, ast.ClassDef)):
        names.append(node.name)
    elif isinstance(node, ast.arg):
        names.append(node.arg)
    elif isinstance(node, ast.alias):
        names.append(node.asname or node.name.split(".")[0])
    elif isinstance(node, (ast.ExceptHandler, ast.MatchAs, ast.MatchStar)):
        names.append(node.name)
    elif isinstance(node, ast.MatchMapping):
        names.append(node.rest)
    elif isinstance(node, (ast.Global, ast.Nonlocal)):
        names.extend(node.names)
    return any(isinstance(n, str) and n.startswith(_GUARD_PREFIX) for n in names)


def check_tree(tree, mode, filename):
    if mode == "strict":
        _strict_check(tree, filename)
        return
    for node in ast.walk(tree):
        if isinstance(node, ast.Attribute):
            if node.attr in _STD_ATTRS:
                _refuse("access to attribute '%s'" % node.attr, node, filename)
        elif isinstance(node, ast.Name):
            if node.id in STD_BAD_NAMES or node.id.startswith(_GUARD_PREFIX):
                _refuse("use of '%s'" % node.id, node, filename)
        elif _binds_guard_name(node):
            _refuse("a name beginning with '%s'" % _GUARD_PREFIX, node, filename)
        if isinstance(node, ast.ImportFrom):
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
    if mode == "strict":
        tree = _OwnRewriter().visit(_FormatRewriter().visit(tree))
        tree = ast.fix_missing_locations(tree)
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
    if mode not in ("legacy", "standard"):
        return _strict_builtins()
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


_DROP_STRICT = _DROP | frozenset(("globals", "locals", "vars", "memoryview"))
_DUNDER_DEFS = frozenset("""__init__ __repr__ __str__ __eq__ __ne__ __lt__ __le__ __gt__ __ge__ __hash__ __bool__
 __len__ __iter__ __next__ __contains__ __getitem__ __setitem__ __delitem__ __call__ __enter__ __exit__ __add__
 __radd__ __sub__ __rsub__ __mul__ __rmul__ __truediv__ __neg__ __abs__ __post_init__ __float__ __int__
 __format__""".split())
_BAD_HANDLERS = frozenset(("BaseException", "SystemExit", "KeyboardInterrupt", "GeneratorExit"))
_LAZY_OK = frozenset("""_strptime _locale _datetime _json _decimal _pydecimal _pydatetime _random _struct _hashlib
 _sha2 _blake2 _bisect _heapq _functools _operator _collections _statistics _string _contextvars _zoneinfo _sre
 _collections_abc _weakrefset _compat_pickle _opcode_metadata""".split())
_FACADE_DENIED = frozenset(("UNKNOWN_TOOL", "DENIED", "FORBIDDEN"))
_FACADE_BAD = frozenset(("BAD_ARGUMENTS", "BAD_ARGUMENT"))
STRICT_MODULES = ("math", "cmath", "statistics", "decimal", "fractions", "datetime", "time", "json", "re",
                  "collections", "itertools", "functools", "operator", "heapq", "bisect", "copy", "string",
                  "textwrap", "enum", "dataclasses", "typing", "base64", "binascii", "hashlib", "hmac", "uuid",
                  "struct", "random")
STRICT_SUBMODULES = ("collections.abc",)
_RANDOM_BOUND = ("seed", "random", "getrandbits", "randrange", "randint", "choice", "choices", "shuffle", "sample",
                 "uniform", "triangular", "betavariate", "expovariate", "gammavariate", "gauss", "lognormvariate",
                 "normalvariate", "vonmisesvariate", "paretovariate", "weibullvariate", "randbytes",
                 "binomialvariate", "getstate", "setstate")
STRICT_DENY = {
    "time": ("sleep", "tzset", "pthread_getcpuclockid"),
    "decimal": ("setcontext", "getcontext", "DefaultContext", "BasicContext", "ExtendedContext"),
    "typing": ("get_type_hints", "ForwardRef", "evaluate_forward_ref"),
    "functools": ("singledispatch", "singledispatchmethod"),
    "uuid": ("uuid1", "getnode"),
    "base64": ("main",),
    "string": ("Formatter",),
    "operator": ("attrgetter", "methodcaller"),
    "random": _RANDOM_BOUND,
    # global_enum writes an enum's members into the module it names; the
    # other bases are offered in guarded forms (_GUARDED_ENUMS), which
    # ReprEnum, a base only for mixing, has none of.
    "enum": ("global_enum", "ReprEnum"),
}
STRICT_NAME = "__zq_strict__"
_BUILTIN_NAMES = frozenset(_b.__dict__)


def _private(name):
    return name.startswith("_") and name != "_"


def _strict_check(tree, filename):
    called = set()
    for node in ast.walk(tree):
        if isinstance(node, ast.Call) and isinstance(node.func, ast.Attribute):
            called.add(id(node.func))
    # Iterative, so a deep tree cannot exhaust the checker's own stack.
    stack = [(tree, False)]
    while stack:
        node, in_class = stack.pop()
        if (in_class and isinstance(node, ast.Assign) and len(node.targets) == 1
                and isinstance(node.targets[0], ast.Name) and node.targets[0].id == "__slots__"):
            stack.append((node.value, in_class))
            continue
        _strict_node(node, in_class, called, filename)
        inner = in_class or isinstance(node, ast.ClassDef)
        for child in ast.iter_child_nodes(node):
            stack.append((child, inner))


def _strict_node(node, in_class, called, filename):
    def refuse(what):
        _refuse(what, node, filename)

    if isinstance(node, ast.Attribute):
        a = node.attr
        reading = isinstance(node.ctx, ast.Load)
        if a.startswith("_") and not (reading and a in ("__name__", "__init__")):
            refuse("access to attribute '%s'" % a)
        if a in _STD_ATTRS or a == "mro":
            refuse("access to attribute '%s'" % a)
        if a in ("format", "format_map") and id(node) not in called:
            refuse("use of '%s' other than as a method call" % a)
        if not reading and not (isinstance(node.value, ast.Name) and node.value.id == "self"):
            refuse("assignment to an attribute of anything but self")
    elif isinstance(node, ast.Name):
        if node.id in _BAD_HANDLERS:
            refuse("use of '%s'" % node.id)
        if _private(node.id) and not (node.id == "__name__" and isinstance(node.ctx, ast.Load)):
            refuse("use of the name '%s'" % node.id)
    elif isinstance(node, ast.arg):
        if _private(node.arg):
            refuse("parameter name '%s'" % node.arg)
    elif isinstance(node, ast.keyword):
        if node.arg is not None and _private(node.arg):
            refuse("keyword name '%s'" % node.arg)
    elif isinstance(node, ast.Import):
        for alias in node.names:
            if _private(alias.name.split(".")[0]) or (alias.asname and _private(alias.asname)):
                refuse("import of '%s'" % alias.name)
    elif isinstance(node, ast.ImportFrom):
        if node.level:
            refuse("a relative import")
        module = node.module or ""
        if module != "__future__" and _private(module.split(".")[0]):
            refuse("import of '%s'" % module)
        for alias in node.names:
            if (alias.name != "*" and _private(alias.name)) or (alias.asname and _private(alias.asname)):
                refuse("import of '%s'" % alias.name)
    elif isinstance(node, ast.FunctionDef):
        if node.name.startswith("_") and not (in_class and node.name in _DUNDER_DEFS):
            refuse("definition of '%s'" % node.name)
    elif isinstance(node, (ast.AsyncFunctionDef, ast.AsyncFor, ast.AsyncWith, ast.Await)):
        refuse("async code")
    elif isinstance(node, ast.ClassDef):
        if _private(node.name):
            refuse("definition of '%s'" % node.name)
        if any(k.arg == "metaclass" for k in node.keywords):
            refuse("a custom metaclass")
    elif isinstance(node, (ast.Global, ast.Nonlocal)):
        for name in node.names:
            if name in _BUILTIN_NAMES or _private(name):
                refuse("global '%s'" % name)
    elif isinstance(node, ast.ExceptHandler):
        if node.type is None:
            refuse("a bare except")
        kinds = node.type.elts if isinstance(node.type, ast.Tuple) else [node.type]
        for kind in kinds:
            name = kind.id if isinstance(kind, ast.Name) else kind.attr if isinstance(kind, ast.Attribute) else None
            if name is None or name in _BAD_HANDLERS:
                refuse("catching BaseException or a computed exception type")
        if node.name and _private(node.name):
            refuse("name '%s'" % node.name)
    elif isinstance(node, ast.MatchClass):
        # A keyword of a class pattern reads that attribute of the subject.
        for name in node.kwd_attrs:
            if _private(name) or name in _STD_ATTRS or name in ("mro", "format", "format_map"):
                refuse("access to attribute '%s'" % name)
    elif isinstance(node, (ast.MatchAs, ast.MatchStar)):
        if node.name and _private(node.name):
            refuse("name '%s'" % node.name)
    elif isinstance(node, ast.MatchMapping):
        if node.rest and _private(node.rest):
            refuse("name '%s'" % node.rest)


class _FormatRewriter(ast.NodeTransformer):
    def visit_Call(self, node):
        self.generic_visit(node)
        func = node.func
        if (isinstance(func, ast.Attribute) and isinstance(func.ctx, ast.Load)
                and func.attr in ("format", "format_map")):
            call = ast.Call(func=ast.Name(id="__zq_fmt__", ctx=ast.Load()),
                            args=[func.value, ast.Constant(value=func.attr)] + node.args, keywords=node.keywords)
            return ast.copy_location(call, node)
        return node


class _OwnRewriter(ast.NodeTransformer):
    # Every attribute store or deletion goes through __zq_own__, which lets it
    # reach only objects the run itself made.
    def visit_Attribute(self, node):
        self.generic_visit(node)
        if isinstance(node.ctx, (ast.Store, ast.Del)):
            deleting = ast.Constant(value=isinstance(node.ctx, ast.Del))
            call = ast.Call(func=ast.Name(id="__zq_own__", ctx=ast.Load()), args=[node.value, deleting], keywords=[])
            node.value = ast.copy_location(call, node.value)
        return node


_formatter = _string_module.Formatter()


def _check_format(text, depth):
    if depth > 4:
        raise SandboxViolation("a deeply nested format string" + _SUFFIX)
    for _literal, field, nested, _conversion in _formatter.parse(text):
        if field:
            _first, rest = _string.formatter_field_name_split(field)
            for is_attribute, part in rest:
                if is_attribute and part.startswith("_"):
                    raise SandboxViolation("a format string that reads the attribute '%s'%s" % (part, _SUFFIX))
        if nested:
            _check_format(nested, depth + 1)


def _zq_fmt(s, method, /, *args, **kwargs):
    if isinstance(s, str):
        _check_format(s, 0)
    elif isinstance(s, type) and issubclass(s, str):
        if not args or not isinstance(args[0], str):
            raise TypeError("descriptor %r needs a str" % method)
        _check_format(args[0], 0)
    return _real_getattr(s, method)(*args, **kwargs)


def _strict_name(name):
    name = _clean(name)
    if isinstance(name, str):
        if name.startswith("_") and name != "__name__":
            raise SandboxViolation("access to attribute '%s'%s" % (name, _SUFFIX))
        if name in _STD_ATTRS or name in ("format", "format_map"):
            raise SandboxViolation("computed access to attribute '%s'%s" % (name, _SUFFIX))
    return name


def _strict_getattr(obj, name, default=_NO_DEFAULT):
    name = _strict_name(name)
    if default is _NO_DEFAULT:
        return _real_getattr(obj, name)
    return _real_getattr(obj, name, default)


def _strict_hasattr(obj, name):
    return _real_hasattr(obj, _strict_name(name))


_real_type = type
_real_build_class = _b.__build_class__
_FunctionType = types.FunctionType
_OWN_ALLOWED_KEYS = frozenset(("__slots__",))


def _check_class_namespace(namespace):
    # The names a class body may define, wherever the body comes from.
    try:
        keys = list(namespace.keys()) if _real_hasattr(namespace, "keys") else [k for k, _ in namespace]
    except Exception:
        raise TypeError("a class namespace must be a mapping")
    for key in keys:
        key = _clean(key)
        if not isinstance(key, str):
            raise TypeError("class attribute names must be strings")
        if _private(key) and key not in _DUNDER_DEFS and key not in _OWN_ALLOWED_KEYS:
            raise SandboxViolation("the class attribute '%s'%s" % (key, _SUFFIX))


def _check_member_names(names):
    for name in names:
        name = _clean(name)
        if not isinstance(name, str) or _private(name):
            raise SandboxViolation("the member name %r%s" % (name, _SUFFIX))


class _Ownership:
    # What one strict run made itself: the classes its class statements and
    # type() calls built, the functions defined in its own globals, and the
    # random generator it drew from. Builtins are lent to one run at a time
    # and only once nothing of the run before holds them, so a run's
    # functions are known by their builtins; its classes and generator are
    # let go when the next run begins. `touched` tells the engine, which
    # reads it without a call, whether a run left any of them for begin().
    __slots__ = ("classes", "adopted", "builtins", "guards", "generator", "touched", "__weakref__")

    def __init__(self, builtins):
        self.classes = weakref.WeakSet()
        self.adopted = False
        self.builtins = builtins
        self.guards = {}
        self.generator = None
        self.touched = [False]

    def begin(self):
        if self.adopted:
            self.classes = weakref.WeakSet()
            self.adopted = False
        self.generator = None
        self.touched[0] = False

    def run_generator(self):
        # Seeding from the system costs more than most runs: made on a run's
        # first draw only.
        made = self.generator
        if made is None:
            made = self.generator = random.Random()
            self.touched[0] = True
        return made

    def made(self, obj):
        kind = _real_type(obj)
        if kind is _FunctionType:
            return _real_getattr(obj, "__globals__").get("__builtins__") is self.builtins
        cls = obj if isinstance(obj, _real_type) else kind
        try:
            return any(c in self.classes for c in _real_type.__getattribute__(cls, "__mro__"))
        except TypeError:
            return False

    def own(self, obj, deleting=False):
        if self.made(obj):
            return obj
        what = "deletion from" if deleting else "assignment to"
        if isinstance(obj, (_ModuleType, _real_type)):
            raise SandboxViolation(what + " a module or library class" + _SUFFIX)
        raise SandboxViolation(what + " an object the script did not make" + _SUFFIX)

    def adopt(self, cls):
        if isinstance(cls, _real_type):
            if issubclass(cls, _real_type):
                raise SandboxViolation("a custom metaclass" + _SUFFIX)
            self.classes.add(cls)
            self.adopted = True
            self.touched[0] = True
        return cls

    def guard(self, meta):
        made = self.guards.get(meta)
        if made is None:
            made = self.guards[meta] = _MetaclassGuard(meta, self)
        return made

    def type_of(self, obj):
        kind = _real_type(obj)
        # A metaclass reached from a class builds classes from a namespace:
        # the script only ever holds it behind a guard.
        if issubclass(kind, _real_type):
            return self.guard(kind)
        if kind is _MetaclassGuard:
            return self.guard(_real_type)
        return kind

    def build_class(self, func, name, *bases, **keywords):
        if "metaclass" in keywords:
            raise SandboxViolation("a custom metaclass" + _SUFFIX)
        return self.adopt(_real_build_class(func, name, *bases, **keywords))


class _MetaclassGuard:
    # Stands for a metaclass (type itself among them): answers isinstance
    # and issubclass as it would, and builds classes only from namespaces
    # a class body of the script could have written.
    __slots__ = ("_meta", "_owner")

    def __init__(self, meta, owner):
        object.__setattr__(self, "_meta", meta)
        object.__setattr__(self, "_owner", weakref.proxy(owner))

    def __call__(self, *args, **kwargs):
        meta = object.__getattribute__(self, "_meta")
        owner = object.__getattribute__(self, "_owner")
        if len(args) == 1 and not kwargs and meta is _real_type:
            return owner.type_of(args[0])
        if len(args) == 3:
            _check_class_namespace(args[2])
            return owner.adopt(meta(*args, **kwargs))
        raise TypeError("type() takes 1 or 3 arguments")

    def __instancecheck__(self, obj):
        return isinstance(obj, object.__getattribute__(self, "_meta"))

    def __subclasscheck__(self, cls):
        return issubclass(cls, object.__getattribute__(self, "_meta"))

    def __getattr__(self, name):
        if name in ("__name__", "__qualname__"):
            return _real_getattr(object.__getattribute__(self, "_meta"), name)
        raise AttributeError(name)

    def __setattr__(self, name, value):
        raise SandboxViolation("assignment to a library class" + _SUFFIX)

    def __delattr__(self, name):
        raise SandboxViolation("deletion from a library class" + _SUFFIX)

    def __repr__(self):
        return repr(object.__getattribute__(self, "_meta"))


def _make_strict_setattr(ownership):
    def strict_setattr(obj, name, value):
        name = _strict_name(name)
        return _real_setattr(ownership.own(obj), name, value)

    def strict_delattr(obj, name):
        name = _strict_name(name)
        return _real_delattr(ownership.own(obj, True), name)

    return strict_setattr, strict_delattr


def _strict_checked_names(names):
    out = []
    for name in names:
        name = _clean(name)
        if not isinstance(name, str):
            raise TypeError("attribute name must be a string")
        for part in name.split("."):
            _strict_name(part)
        out.append(name)
    return out


def _library_call(fromlist, globals, locals):
    return type(fromlist) is list and not fromlist and globals is not None and globals is locals


def _is_metaclass(value):
    return isinstance(value, _real_type) and issubclass(value, _real_type)


def _guarded_functools(module, ownership):
    assigned_ok = frozenset(module.WRAPPER_ASSIGNMENTS)
    updated_ok = frozenset(module.WRAPPER_UPDATES)
    real_update = module.update_wrapper

    # Copies attributes by name onto the wrapper: only the usual ones, and
    # only onto a wrapper the script made.
    def update_wrapper(wrapper, wrapped, assigned=module.WRAPPER_ASSIGNMENTS, updated=module.WRAPPER_UPDATES):
        assigned = tuple(_clean(a) for a in assigned)
        updated = tuple(_clean(u) for u in updated)
        if not set(assigned) <= assigned_ok or not set(updated) <= updated_ok:
            raise SandboxViolation("update_wrapper() of other attributes" + _SUFFIX)
        return real_update(ownership.own(wrapper), wrapped, assigned, updated)

    def wraps(wrapped, assigned=module.WRAPPER_ASSIGNMENTS, updated=module.WRAPPER_UPDATES):
        return module.partial(update_wrapper, wrapped=wrapped, assigned=assigned, updated=updated)

    return {"update_wrapper": update_wrapper, "wraps": wraps}


def _guarded_dataclasses(module, ownership):
    real_make = module.make_dataclass

    def make_dataclass(cls_name, fields, **options):
        fields = list(fields)
        _check_member_names([f if isinstance(f, str) else f[0] for f in fields])
        namespace = options.get("namespace")
        if namespace is not None:
            options["namespace"] = namespace = dict(namespace)
            _check_class_namespace(namespace)
        return ownership.adopt(real_make(cls_name, fields, **options))

    return {"make_dataclass": make_dataclass}


def _guarded_typing(module, ownership):
    real_origin = module.get_origin

    def get_origin(tp):
        origin = real_origin(tp)
        return ownership.guard(origin) if _is_metaclass(origin) else origin

    return {"get_origin": get_origin}


_SEALED_KINDS = {list: tuple, set: frozenset, bytearray: bytes}


def _sealed(value):
    # A module's own containers are read through its proxy only: a run that
    # could fill one would change what every later run, and the gateway's
    # own code, finds there.
    kind = _real_type(value)
    if kind is dict:
        return types.MappingProxyType(value)
    sealed = _SEALED_KINDS.get(kind)
    return sealed(value) if sealed is not None else value


def _run_random(ownership, key):
    # The random module's functions act on the run's own generator.
    real = _real_getattr(random.Random, key)

    def call(*args, **kwargs):
        return _real_getattr(ownership.run_generator(), key)(*args, **kwargs)

    call.__name__ = call.__qualname__ = key
    call.__doc__ = real.__doc__
    return call


def _make_strict_import(ownership):
    import operator
    real_import = _b.__import__
    proxies = {}
    allowed = frozenset(STRICT_MODULES) | frozenset(STRICT_SUBMODULES)

    def refuse(name):
        raise ImportError("import of '%s' is blocked by the Arvane script sandbox" % name)

    def proxy(qualified):
        made = proxies.get(qualified)
        if made is not None:
            return made
        module = importlib.import_module(qualified)
        made = _Proxy(qualified)
        d = object.__getattribute__(made, "__dict__")
        deny = STRICT_DENY.get(qualified, ())
        for key, value in list(module.__dict__.items()):
            if key.startswith("_") or key in deny:
                continue
            if isinstance(value, _ModuleType):
                sub = qualified + "." + key
                if sub in STRICT_SUBMODULES:
                    d[key] = proxy(sub)
                continue
            # A metaclass builds classes from any namespace it is given.
            d[key] = ownership.guard(value) if _is_metaclass(value) else _sealed(value)
        if qualified == "enum":
            d.update(_GUARDED_ENUMS)
        elif qualified == "functools":
            d.update(_guarded_functools(module, ownership))
        elif qualified == "dataclasses":
            d.update(_guarded_dataclasses(module, ownership))
        elif qualified == "typing":
            d.update(_guarded_typing(module, ownership))
        if qualified == "operator":
            d["attrgetter"] = lambda *names: operator.attrgetter(*_strict_checked_names(names))
            d["methodcaller"] = lambda name, *a, **k: operator.methodcaller(_strict_checked_names([name])[0], *a, **k)
        elif qualified == "random":
            for key in _RANDOM_BOUND:
                if _real_hasattr(random.Random, key):
                    d[key] = _run_random(ownership, key)
        proxies[qualified] = made
        return made

    def strict_import(name, globals=None, locals=None, fromlist=(), level=0):
        # A script's `import x` of a module it imported before, the common case.
        if fromlist is None and level == 0 and type(name) is str and "." not in name:
            made = proxies.get(name)
            if made is not None:
                return made
        name = _clean(name)
        if not isinstance(name, str) or level != 0:
            refuse(name if isinstance(name, str) else "?")
        top = name.split(".")[0]
        if _library_call(fromlist, globals, locals):
            if top in STD_BLOCKED or name in STD_BLOCKED or (top.startswith("_") and top not in _LAZY_OK):
                refuse(name)
            return real_import(name, globals, locals, fromlist, level)
        if name == "__future__":
            return real_import(name, globals, locals, fromlist, level)
        if name not in allowed:
            refuse(name)
        return proxy(name) if fromlist else proxy(top)

    return strict_import, proxies


class _GuardedEnumType(enum.EnumType):
    # The functional form builds an enum class from a list of names, which
    # may not name what a class body could not define.
    def __call__(cls, *args, **kwargs):
        given = len(args) > 1
        names = args[1] if given else kwargs.get("names")
        if names is not None:
            if isinstance(names, str):
                listed = names.replace(",", " ").split()
            elif _real_hasattr(names, "keys"):
                names = dict(names)
                listed = list(names)
            else:
                names = list(names)
                listed = [n if isinstance(n, str) else tuple(n)[0] for n in names]
            _check_member_names(listed)
            if given:
                args = (args[0], names) + tuple(args[2:])
            else:
                kwargs["names"] = names
        return super().__call__(*args, **kwargs)


def _guarded_enum(base):
    namespace = _GuardedEnumType.__prepare__(base.__name__, (base,))
    namespace["__module__"] = "enum"
    namespace["__qualname__"] = base.__qualname__
    return _GuardedEnumType(base.__name__, (base,), namespace)


_GUARDED_ENUMS = {base.__name__: _guarded_enum(base)
                  for base in (enum.Enum, enum.IntEnum, enum.Flag, enum.IntFlag, enum.StrEnum)}


def _strict_builtins():
    return _strict_builtins_and_owner()[0]


def _strict_builtins_and_owner():
    d = {k: v for k, v in _b.__dict__.items() if k not in _DROP_STRICT}
    ownership = _Ownership(d)
    strict_import, proxies = _make_strict_import(ownership)
    # The engine's native form answers the common case, as strict_import's
    # own first lines do, without a Python call.
    d["__import__"] = _quick_import(proxies, strict_import) if _quick_import is not None else strict_import
    d["__build_class__"] = ownership.build_class
    d["type"] = ownership.guard(_real_type)
    d["getattr"] = _strict_getattr
    d["hasattr"] = _strict_hasattr
    d["setattr"], d["delattr"] = _make_strict_setattr(ownership)
    d["__zq_own__"] = ownership.own
    d["__zq_fmt__"] = _zq_fmt
    d["SandboxViolation"] = SandboxViolation
    return d, ownership


def strict_furniture():
    # Builtins meant to serve run after run, the call that readies them for
    # the next, and whether that call has anything to do.
    d, ownership = _strict_builtins_and_owner()
    return d, ownership.begin, ownership.touched


# A strict run's result passes through the json module's own encoder (the one
# dumps ends in), without the layers in between; its params are read as loads
# reads them, with the constants of the decoder's scanner: (scanner, encoder
# factory or None, the factory's arguments after the markers).
_result_encoder = json.JSONEncoder()
STRICT_JSON = (json.scanner.make_scanner(json.JSONDecoder()), json.encoder.c_make_encoder,
               (_result_encoder.default, json.encoder.encode_basestring_ascii, None, _result_encoder.key_separator,
                _result_encoder.item_separator, False, False, True))

def preload_strict():
    for name in STRICT_MODULES + STRICT_SUBMODULES:
        importlib.import_module(name)
    # The one container a library class of these modules holds as a public
    # attribute: every wrapper reads it, and a script could fill it.
    import textwrap
    table = textwrap.TextWrapper.unicode_whitespace_trans
    if _real_type(table) is dict:
        textwrap.TextWrapper.unicode_whitespace_trans = types.MappingProxyType(table)
    for name in ("_strptime", "json.decoder", "json.encoder", "json.scanner", "encodings.idna"):
        try:
            importlib.import_module(name)
        except Exception:
            pass


def wrap_module(module, qualified, _seen=None):
    seen = _seen if _seen is not None else set()
    seen.add(id(module))
    made = _Proxy(qualified)
    d = object.__getattribute__(made, "__dict__")
    for key in dir(module):
        if key.startswith("_"):
            continue
        value = _real_getattr(module, key)
        if isinstance(value, _ModuleType):
            # A module that leads back to one already wrapped would never end.
            if id(value) in seen:
                continue
            value = wrap_module(value, qualified + "." + key, seen)
        d[key] = value
    return made


def _facade_method(native, name):
    def method(*args, **kwargs):
        if args:
            if len(args) != 1 or kwargs or not isinstance(args[0], dict):
                raise TypeError(name + "() takes keyword arguments or a single dict")
            kwargs = dict(args[0])
        reply = json.loads(native(name, json.dumps(kwargs)))
        if not isinstance(reply, dict):
            raise RuntimeError("facade call failed")
        if reply.get("ok") is True:
            return reply.get("value")
        code = reply.get("code")
        message = reply.get("message") or code or "facade call failed"
        if code in _FACADE_DENIED:
            raise PermissionError(message)
        if code in _FACADE_BAD:
            raise ValueError(message)
        raise RuntimeError(message)

    method.__name__ = name
    method.__qualname__ = name
    return method


def make_facade(native, names):
    made = _Proxy("arvane")
    d = object.__getattribute__(made, "__dict__")
    for name in names:
        d[name] = _facade_method(native, name)
    return made
)PY";

// Executed afresh into a private dictionary with the full builtins; the
// operator's code becomes the body of transform(value).
constexpr std::string_view kFunctionBodyRunner = R"PY(
import ast
import json

def _tail():
    tree = ast.parse("def _f():\n    try:\n        return result\n    except NameError:\n        return None\n")
    return tree.body[0].body


# The body as the function `transform(value)`, checked by `chk`. Its code is
# kept per body text by the caller, which runs it in fresh globals and calls
# the function it defines.
def _build(src, chk):
    tree = ast.parse(src, "<script>", "exec")
    if chk is not None:
        chk(tree)
    args = ast.arguments(posonlyargs=[], args=[ast.arg(arg="value")], vararg=None, kwonlyargs=[],
                         kw_defaults=[], kwarg=None, defaults=[])
    fn = ast.FunctionDef(name="transform", args=args, body=tree.body + _tail(), decorator_list=[],
                         returns=None, type_comment=None)
    module = ast.Module(body=[fn], type_ignores=[])
    ast.fix_missing_locations(module)
    return compile(module, "<script>", "exec")


def load(s):
    return json.loads(s)


# What JSON cannot carry whole (NaN, an infinity, a cycle, a key that is
# not a text, number, boolean or None) makes the whole result null.
def dump(r):
    try:
        return json.dumps(r, default=str, allow_nan=False, separators=(",", ":"))
    except (ValueError, TypeError):
        return "null"
)PY";

// Reads `arvane` as a global without importing it, so the name must be bound before this runs, and
// leaves its answer as JSON text in `_result`. `_walk` goes depth first in sorted order, a
// module's entry coming before its members. The depth limit also ends modules that refer to each
// other: `arvane.a.b.c.d` is listed at depth 3, but nothing inside it is. `_split_doc` takes a
// first line such as `f(x: int) -> str` as the signature, because the text before its first
// parenthesis is one identifier; otherwise the whole docstring becomes the doc. Values that are
// neither modules nor callables are left out.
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

// Text is held until its line is complete, because `print("x")` may write the text and the newline
// in separate calls. `write("a\nb")` emits `a`, keeps `b` and returns 3; a later `write("c\n")`
// emits `bc`. The newline itself is not passed on. Without the length check, output with no
// newline would grow without bound: a remainder of 8192 characters stays pending, one of 8193 goes
// out at once as if it were a line. `flush` does nothing, so a short unfinished line waits for a
// later write. Each stream has its own buffer, and the boolean passed along is true for stderr.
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

// After executing this text, bind `_quick_import` in its namespace before asking for strict
// builtins: they read it while being built, and None selects the plain Python import. Code from
// `compile_source` in strict mode calls `__zq_own__` and `__zq_fmt__`, which only the strict
// builtins hold, so under the other dictionaries those calls end in NameError. `strict_furniture`
// returns its flag as a one-element list that is changed in place, so a kept reference stays
// current. Building a class or first drawing a random number sets it to True; `begin` must then
// run before the next run, and puts it back to False.
std::string_view sandboxRuntimeSource() { return kSandboxRuntime; }
// `_build` parses the body by itself, so a top-level `return` is accepted there and becomes valid
// once the statements are moved into the function. The checker sees only the script's own tree,
// before the wrapper and tail are added; None skips the check. The tail lets a body answer without
// `return`: for the value 3, `result = value * 2` gives 6, `return value + 1` gives 4 before the
// tail is reached, and `x = 1` gives None through the caught NameError. The tail also keeps an
// empty body valid. Running the code only defines `transform`; the caller still has to call it.
std::string_view functionBodyRunnerSource() { return kFunctionBodyRunner; }
// The caller executes this in a namespace that already holds `arvane`, then reads `_result` from
// that same namespace; nothing is printed or returned. The listing is a snapshot, so functions
// added to the module later appear only after another run. A member whose lookup raises an
// exception is skipped without ending the walk. The top-level name `custom` gets one fixed entry
// and is not even read, so listing the module does not load or walk the user's project scripts;
// the same name deeper down is treated like any other.
std::string_view apiIntrospectionSource() { return kApiIntrospection; }
// `arvane` has to be importable, with its `_emit_output` in place, before the first complete line
// is written, since each write looks that function up anew. The assignment to `sys.stdout` and
// `sys.stderr` holds for the whole interpreter, not for one script, but code that kept a reference
// to an earlier stream object goes on writing to that one. Running the text again installs new
// streams with empty buffers, and an unfinished line held by the replaced ones is not carried
// over.
std::string_view streamRedirectSource() { return kStreamRedirect; }

}  // namespace arvane::scripting
