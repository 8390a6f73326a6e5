// The common headers and the test framework, for test binaries.
#pragma once

#include "common.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
