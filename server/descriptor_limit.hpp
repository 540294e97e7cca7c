#pragma once

// Every connection and every file being served holds a descriptor, so the
// server takes all the descriptors its hard limit grants, not just the
// soft share a shell or service manager hands out by default.

namespace site {

// Raises the soft RLIMIT_NOFILE to the hard limit. Never lowers it, and a
// refusal leaves the limit as it was without a word: the server still runs.
void raiseDescriptorLimit();

}  // namespace site
