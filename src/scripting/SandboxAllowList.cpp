/*
 * Holds Python source that adds allow-listed imports and format-string checks to a sandbox whose
 * functions already exist in the namespace it runs in. Before a script runs, check_tree refuses
 * format methods taken as values and rewrites the tree, so that format calls go through
 * __zq_fmt__. While it runs, the builtins made for "standard" mode supply that function and an
 * import that hands out filtered proxies in place of the allowed modules. preload_standard has to
 * run before any script, since loading from bytecode is refused later.
 */
#include "scripting/SandboxAllowList.h"

namespace arvane::scripting {

namespace {

// Each _base_ name saves the earlier function just before its redefinition, so the text must run
// exactly once per namespace: a second run would make the wrappers call themselves without end.
// STANDARD_PACKAGES holds the parents of dotted names: xml.dom.minidom adds xml and xml.dom, json
// adds nothing. A plain import of xml.dom.minidom returns the proxy of xml, one with a from list
// that of the full name. A proxy is a cached copy of the module's names, so a submodule loaded
// after it was made does not show; preloading avoids that.
constexpr std::string_view kAllowList = R"PY(
import _string as _string_fields

# What standard-level code may import. A package on the way to an allowed
# module is importable too, and shows only its allowed submodules.
STANDARD_MODULES = frozenset("""__future__ abc array base64 binascii bisect calendar cmath collections
 collections.abc colorsys contextlib copy csv dataclasses datetime decimal difflib enum fractions functools graphlib
 hashlib heapq hmac html ipaddress itertools json keyword math numbers operator pprint random re secrets statistics
 string struct textwrap time types typing unicodedata urllib.parse uuid xml.dom.minidom xml.etree.ElementTree zlib
 zoneinfo""".split())
STANDARD_PACKAGES = frozenset(".".join(name.split(".")[:i]) for name in STANDARD_MODULES
                              for i in range(1, name.count(".") + 1))
# Loaded on demand by the allowed modules themselves (from C code, through the
# running script's import): loaded for that code, never handed to the script.
LAZY_MODULES = _LAZY_OK | frozenset("""warnings encodings.idna stringprep json.decoder json.encoder json.scanner
 xml.parsers.expat pyexpat xml.dom.expatbuilder xml.dom.xmlbuilder xml.dom.minicompat xml.dom.domreg
 xml.dom.NodeFilter xml.etree.ElementPath""".split())
STANDARD_DENY = {
    "time": ("tzset",),
    "uuid": ("uuid1", "getnode"),
    "types": ("FunctionType", "LambdaType", "MethodType", "TracebackType"),
}
_FORMAT_METHODS = ("format", "format_map")


def _importable(name):
    return name in STANDARD_MODULES or name in STANDARD_PACKAGES


_base_check_std = _check_std


def _check_std(name, obj=None, has_obj=False):
    name = _base_check_std(name, obj, has_obj)
    if isinstance(name, str) and name in _FORMAT_METHODS:
        raise SandboxViolation("computed access to attribute '%s'%s" % (name, _SUFFIX))
    return name


def _checked_field(field_name):
    _first, rest = _string_fields.formatter_field_name_split(field_name)
    for is_attribute, part in rest:
        if is_attribute and (part.startswith("_") or part in _STD_ATTRS):
            raise SandboxViolation("a format string that reads the attribute '%s'%s" % (part, _SUFFIX))


def _check_format(text, depth):
    if depth > 4:
        raise SandboxViolation("a deeply nested format string" + _SUFFIX)
    for _literal, field, nested, _conversion in _formatter.parse(text):
        if field:
            _checked_field(field)
        if nested:
            _check_format(nested, depth + 1)


_base_standard_replacements = _standard_replacements


def _standard_replacements(name):
    if name == "string":
        import string

        class Formatter(string.Formatter):
            def get_field(self, field_name, args, kwargs):
                _checked_field(field_name)
                return super().get_field(field_name, args, kwargs)

        return ({"Formatter": Formatter}, ())
    return _base_standard_replacements(name)


_base_check_tree = check_tree


def check_tree(tree, mode, filename):
    _base_check_tree(tree, mode, filename)
    if mode == "strict":
        return
    # A format string built at run time is checked when it runs: every
    # .format()/.format_map() call goes through __zq_fmt__, and the methods
    # are never taken as values.
    called = set()
    for node in ast.walk(tree):
        if isinstance(node, ast.Call) and isinstance(node.func, ast.Attribute):
            called.add(id(node.func))
    for node in ast.walk(tree):
        if isinstance(node, ast.Attribute) and node.attr in _FORMAT_METHODS and id(node) not in called:
            _refuse("use of '%s' other than as a method call" % node.attr, node, filename)
    _FormatRewriter().visit(tree)
    ast.fix_missing_locations(tree)


def _make_standard_import():
    real_import = _b.__import__
    proxies = {}

    def refuse(name):
        raise ImportError("import of '%s' is blocked by the Arvane script sandbox" % name)

    def proxy(qualified):
        made = proxies.get(qualified)
        if made is not None:
            return made
        module = sys.modules.get(qualified)
        if module is None:
            module = importlib.import_module(qualified)
        replace, drop = _standard_replacements(qualified) or ({}, ())
        drop = frozenset(drop) | frozenset(STANDARD_DENY.get(qualified, ()))
        made = _Proxy(qualified)
        d = object.__getattribute__(made, "__dict__")
        for key, value in list(module.__dict__.items()):
            if key in drop or (key.startswith("_") and key not in _MODULE_PRIVATE_OK):
                continue
            if isinstance(value, _ModuleType):
                sub = qualified + "." + key
                if _importable(sub) and _real_getattr(value, "__name__", None) == sub:
                    d[key] = proxy(sub)
                continue
            d[key] = value
        d.update(replace)
        if isinstance(d.get("__all__"), (list, tuple)):
            d["__all__"] = [n for n in d["__all__"] if isinstance(n, str) and n in d]
        proxies[qualified] = made
        return made

    def standard_import(name, globals=None, locals=None, fromlist=(), level=0):
        name = _clean(name)
        if not isinstance(name, str):
            raise TypeError("module name must be a string")
        if level != 0:
            refuse("." * level + name)
        if name == "arvane" or name.startswith("arvane."):
            return real_import(name, None, None, fromlist, 0)
        if _library_call(fromlist, globals, locals):
            # C code loads what it needs for its side effect and takes the
            # module from sys.modules itself.
            if not (_importable(name) or name in LAZY_MODULES or name.startswith("encodings.")):
                refuse(name)
            real_import(name, None, None, fromlist, 0)
            return None
        if not _importable(name):
            refuse(name)
        for item in fromlist or ():
            item = _clean(item)
            if isinstance(item, str) and (item.startswith("_") or item in _STD_ATTRS):
                refuse(name + "." + item)
        real_import(name, None, None, fromlist, 0)
        return proxy(name) if fromlist else proxy(name.split(".")[0])

    return standard_import


_base_build_builtins = build_builtins


def build_builtins(mode):
    d = _base_build_builtins(mode)
    if mode == "standard":
        d["__import__"] = _make_standard_import()
        d["__zq_fmt__"] = _zq_fmt
    return d


_base_lib_roots = lib_roots


def lib_roots():
    roots = _base_lib_roots()
    try:
        import zoneinfo
        roots.extend(p for p in zoneinfo.TZPATH if p not in roots)
    except Exception:
        pass
    return roots


def preload_standard():
    # Loading a module from its bytecode is refused while a script runs, so
    # everything sandboxed code may need is loaded now, the codecs included.
    import encodings
    import pkgutil
    names = set(STANDARD_MODULES | LAZY_MODULES)
    names.update("encodings." + m.name for m in pkgutil.iter_modules(encodings.__path__))
    for name in sorted(names):
        try:
            importlib.import_module(name)
        except Exception:
            pass


def import_allow_list():
    names = set(STANDARD_MODULES | STANDARD_PACKAGES | LAZY_MODULES)
    names.update(STRICT_MODULES)
    names.update(STRICT_SUBMODULES)
    names.add("arvane")
    return sorted(names)


def compile_callers():
    # The library code that compiles text it generates itself while a script
    # runs (dataclasses, namedtuple) or only parses (ast.parse).
    import collections
    import dataclasses
    return [m.__file__ for m in (ast, collections, dataclasses)]
)PY";

}  // namespace

// The view points at static storage and stays valid for the life of the process. Whoever runs the
// text must first have defined the names it builds on, among them _check_std, check_tree,
// build_builtins, _Proxy and _STD_ATTRS, in the same namespace; a missing one that is read at the
// top level stops the text part-way, leaving the later replacements undone.
std::string_view sandboxAllowListSource() { return kAllowList; }

}  // namespace arvane::scripting
