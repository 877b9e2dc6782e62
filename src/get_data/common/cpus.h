// What the CPUs allow a call: whether a thread beside a reader gains time.
// Nothing here needs the interpreter.
#pragma once

namespace get_data {

// Whether a side thread gains time for a reader where `cpus` CPUs are
// usable and `bodies` bodies are read at once in the process (this one among
// them): each body's fetching thread, reader's thread and side thread need a
// CPU of their own, and one is left for the rest of the machine. With fewer,
// the side thread would take a CPU from a receive or from another reader.
constexpr bool side_thread_gains(unsigned cpus, int bodies) {
    return bodies >= 1 && cpus >= 3 * static_cast<unsigned>(bodies) + 1;
}

}  // namespace get_data
