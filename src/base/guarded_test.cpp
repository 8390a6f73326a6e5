/*
 * Shows which ways of ending a Guarded lock break it: normal scope exit and early unlock do not,
 * an exception through a held lock and abandon() do.
 */
#include "base/guarded.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

namespace zof {
namespace {

TEST(Guarded, OrdinaryUseKeepsTheLockWhole) {
  Guarded<int> g(1);
  {
    auto l = g.lock();
    ASSERT_TRUE(l.ok());
    **l = 2;
  }
  {
    auto l = g.lock();
    ASSERT_TRUE(l.ok());
    EXPECT_EQ(**l, 2);
    l->unlock();  // an early release is not a failure
  }
  EXPECT_FALSE(g.is_broken());
  // An exception thrown while the lock is not held does not break it.
  try {
    auto l = g.lock();
    // Clears the guard's owner, so its destructor has nothing to mark while the exception unwinds.
    l->unlock();
    throw std::runtime_error("after unlock");
  } catch (const std::runtime_error&) {
  }
  EXPECT_FALSE(g.is_broken());
}

TEST(Guarded, AFailurePartWayBreaksTheLockForGood) {
  struct Case {
    const char* name;
    void (*fail)(Guarded<int>&);
  };
  const Case cases[] = {
      {"exception unwinding through the guard",
       [](Guarded<int>& g) {
         try {
           auto l = g.lock();
           **l = 5;
           // Unwinding destroys l with one more uncaught exception than when it was taken, which
           // sets the broken flag.
           throw std::runtime_error("part-way");
         } catch (const std::runtime_error&) {
         }
       }},
      {"explicit abandon",
       [](Guarded<int>& g) {
         auto l = g.lock();
         l->abandon();
       }},
  };
  for (const Case& c : cases) {
    Guarded<int> g(1);
    c.fail(g);
    EXPECT_TRUE(g.is_broken()) << c.name;
    // The second attempt shows that a refusal does not clear the flag.
    for (int attempt = 0; attempt < 2; ++attempt) {
      auto l = g.lock();
      ASSERT_FALSE(l.ok()) << c.name;
      EXPECT_EQ(l.error().message(), "internal state error") << c.name;
    }
  }
}

}  // namespace
}  // namespace zof
