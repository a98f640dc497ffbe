#pragma once
// The Python texts the engine carries: the sandbox runtime, the function-body
// runner, the API introspection script and the standard-stream redirection.

#include <string_view>

namespace arvane::scripting {

std::string_view sandboxRuntimeSource();
std::string_view functionBodyRunnerSource();
std::string_view apiIntrospectionSource();
std::string_view streamRedirectSource();

}  // namespace arvane::scripting
