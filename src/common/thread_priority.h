// Lowering the CPU priority of the calling thread, for threads that do
// background work the node's requests must never wait behind.
#pragma once

namespace orvel {

// Lowers the calling thread's CPU priority by `by` nice steps (capped at
// 19); false when the system refused, and the thread then keeps its priority.
bool lower_own_priority(int by);

}  // namespace orvel
