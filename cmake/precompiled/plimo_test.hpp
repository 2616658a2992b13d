// The tests' precompiled header: the project's common set and GoogleTest.
#pragma once

#include "plimo.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
