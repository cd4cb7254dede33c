// Path helpers of the agent's start-up.
#ifndef RZ_AGENT_LIFECYCLE_PATHS_H_
#define RZ_AGENT_LIFECYCLE_PATHS_H_

#include <string>
#include <string_view>

namespace rz::lifecycle {

// Replaces the first `placeholder` in `path` by `replacement`: the part before, the
// replacement and the part after are joined with "/" and cleaned (no duplicate "/", "."
// and ".." resolved, no trailing "/"). An empty or absent placeholder returns `path`
// unchanged.
//
//   ReplacePathPart("{RUNDIR}/aggregator.gob", "{RUNDIR}", "/var/run/halvora")
//     == "/var/run/halvora/aggregator.gob"
std::string ReplacePathPart(std::string_view path, std::string_view placeholder,
                            std::string_view replacement);

// The path cleaned like a path join: duplicate "/" removed, "." and ".." resolved
// lexically, no trailing "/"; "." for an empty result.
std::string CleanPath(std::string_view path);

}  // namespace rz::lifecycle

#endif  // RZ_AGENT_LIFECYCLE_PATHS_H_
