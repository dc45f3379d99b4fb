#pragma once

// What a coroutine on the runtime needs: awaitables, co_spawn, use_awaitable and this_coro. Heavy (Asio); include
// it in .cpp files that write coroutines, not in widely included headers.
//
// Coroutines that wait on this module's primitives run on a strand, so that their cancellation (emitted by
// Task::cancel() or an `||` of awaitable operators) never races their own steps; spawn() gives every task one.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "engine/rt/runtime_fwd.hpp"
