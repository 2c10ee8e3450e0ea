#pragma once
// The request server's test client, shared with the wire's own tests.
#include "../../wire/tests/client.hpp"

namespace wire_client = wire_test;
