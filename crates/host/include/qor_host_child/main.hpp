#pragma once
// The program's entry: the command line, the start of its services in
// order, and the exit statuses (0 orderly stop or socket closed, 2 command
// line or no descriptor 3, 3 parent gone, 4 protocol error, 5 a missing
// descriptor or an unusable child page).

namespace qor_host_child {

int main(int argc, char** argv);

}  // namespace qor_host_child
