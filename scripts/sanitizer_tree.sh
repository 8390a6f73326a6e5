# Sourced by test.sh and fuzz.sh: the one tree that runs the tests under
# AddressSanitizer + UndefinedBehaviorSanitizer and holds the libFuzzer
# targets. clang 16 builds both from the same objects (the libraries carry
# the fuzzer's coverage instrumentation, which the tests do not mind), so the
# sanitizer run and the fuzz run share one build instead of two. Without the
# window: GTK and WebKit keep caches and type data until exit, which
# LeakSanitizer reports by the hundred, and the window tests drive the program
# through WebKitWebDriver's own processes anyway. Warnings are the plain
# tree's business (g++ with -Werror); clang's own are left as warnings here.
sanitizer_dir=$root/build-asan
sanitizer_options=(-DZOF_TEST_HOOKS=ON -DZOF_SANITIZE=ON -DZOF_FUZZ=ON -DZOF_WINDOW=OFF
  -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS=-O1
  -DCMAKE_C_COMPILER=clang-16 -DCMAKE_CXX_COMPILER=clang++-16)
