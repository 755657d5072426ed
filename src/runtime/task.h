#pragma once
// The coroutine task type and the runtime's handle, without Asio, for headers
// that only declare tasks. Code that starts, runs or awaits a task includes
// runtime/runtime.h (and the Asio headers it uses) instead.
#include <memory>

// Asio's own declarations, as it makes them without ASIO_USE_TS_EXECUTOR_AS_DEFAULT
// (with it, any_io_executor is an alias and this fails to compile).
namespace asio {
class any_io_executor;
template <typename T, typename Executor>
class awaitable;
}  // namespace asio

namespace hub {

template <class T = void>
using Task = asio::awaitable<T, asio::any_io_executor>;

class TaskRuntime;
using RuntimeHandle = std::shared_ptr<TaskRuntime>;

}  // namespace hub
