// The targets' main: libFuzzer's driver, started at the same offset within a
// page of stack wherever the process was started.
//
// On Linux clang adds a stack-depth feature to libFuzzer's coverage: how far
// below the driver's frame an input made the stack reach. AddressSanitizer
// aligns each frame that has locals to 32 bytes, so that distance also
// depends on where the kernel put the top of the stack, which moves with
// address randomisation and with the size of the environment and of the
// arguments. An input would then be new coverage in one process and not in
// another, the corpus would grow differently, and a fixed number of inputs
// from one seed would not be the same inputs everywhere.

#include <alloca.h>

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);
extern "C" int LLVMFuzzerRunDriver(int* argc, char*** argv,
                                   int (*callback)(const std::uint8_t*, std::size_t));

// Not instrumented, so that the padding is exactly what is asked for.
__attribute__((no_sanitize("address", "undefined"))) int main(int argc, char** argv) {
  constexpr std::uintptr_t page = 4096;
  const auto frame = reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0));
  // After this the stack pointer is the same modulo a page in every process.
  auto* volatile pad = static_cast<char*>(alloca(page + frame % page));
  pad[0] = 0;
  return LLVMFuzzerRunDriver(&argc, &argv, LLVMFuzzerTestOneInput);
}
