// Function_Ref: a callable handed down a call and not kept. std::function would copy the
// callable to the heap and bring a manager and an invoker for each kind of callable, which
// the listeners of progress and of the tools' output never need: they are lambdas that live
// in the caller's frame while the call runs.
#ifndef MTD_UPDATE_SYS_FUNCTION_REF_H_
#define MTD_UPDATE_SYS_FUNCTION_REF_H_

#include <memory>
#include <type_traits>
#include <utility>

template <typename Signature>
class Function_Ref;

template <typename Result, typename... Args>
class Function_Ref<Result(Args...)> {
 public:
  // Refers to `callable`, which must outlive every call made through this reference: pass a
  // lambda in the call's own arguments, or name it first. Implicit, as std::function's is, so
  // a lambda stands where a Function_Ref is asked for.
  template <typename Callable,
            typename = std::enable_if_t<!std::is_same_v<std::decay_t<Callable>, Function_Ref>>>
  // cppcheck-suppress noExplicitConstructor
  Function_Ref(Callable&& callable)
      : callable_(const_cast<void*>(static_cast<const void*>(std::addressof(callable)))),
        call_([](void* target, Args... args) -> Result {
          return (*static_cast<std::remove_reference_t<Callable>*>(target))(
              std::forward<Args>(args)...);
        }) {}

  Result operator()(Args... args) const { return call_(callable_, std::forward<Args>(args)...); }

 private:
  void* callable_;
  Result (*call_)(void* target, Args... args);
};

#endif  // MTD_UPDATE_SYS_FUNCTION_REF_H_
