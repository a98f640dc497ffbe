#pragma once
// The script host: a child process of the gateway that runs script code for
// it behind the operating system's walls (see ScriptHostConfinement.h) and
// answers over the socket on descriptor 3. Every `arvane` call a script makes
// is sent back to the gateway, which answers it for the run's caller.
//
// Frames (ScriptHostProtocol.h), JSON objects with a "type":
//   host -> gateway  ready {pid, fileAccess}   once, when the walls are up
//   gateway -> host  run {kind: "body"|"module"|"strict", code, value, inputs, resultName, level, limitMs,
//                         label, caller, strict {params, exposeModule, facade, facadeMethods, handler}}
//   host -> gateway  call {name, args}         any number while a run lasts
//   gateway -> host  reply {body}              the answer to the last call
//   host -> gateway  done {ok, result, error}  the run's answer

namespace arvane::scripting {

inline constexpr int kScriptHostChannelFd = 3;

// A call whose name starts so goes to the strict run's facade, not to the
// `arvane` module: the rest of the name is the facade method.
inline constexpr const char* kHostFacadeCallPrefix = "facade:";

// The host's main: arguments --python-home <dir>, --memory-mb <n>,
// --workdir <empty folder>. Returns the exit status.
int runScriptHost(int argc, char** argv);

}  // namespace arvane::scripting
