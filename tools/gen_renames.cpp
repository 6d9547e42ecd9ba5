// SPDX-License-Identifier: GPL-2.0-only
// Writes the renames that keep the kernel side's global names apart from
// the C library's in the one static image: every global the kernel-side
// object defines that the C library (or the compiler's runtime) defines
// too gets an lx_kernel_ name in the kernel-side objects, so that host
// code reaches the C library's and kernel code the kernel's.
//   gen_renames OUT.syms KERNEL_OBJ --libc LIBRARY...
// OUT.syms is objcopy --redefine-syms input: "old new" per line.
#include <cctype>
#include <iostream>
#include <set>
#include <sstream>
#include <string>

#include "nm.h"
#include "write.h"

int main(int argc, char **argv)
{
	if (argc < 5 || std::string(argv[3]) != "--libc") {
		std::cerr << "usage: gen_renames OUT.syms KERNEL_OBJ --libc LIBRARY...\n";
		return 2;
	}
	auto kernel = qor_tools::nm_symbols(argv[2]);
	if (kernel.empty()) {
		std::cerr << "gen_renames: " << argv[2] << ": no symbols\n";
		return 1;
	}
	std::set<std::string> libc;
	for (int i = 4; i < argc; i++)
		for (const auto &[name, type] : qor_tools::nm_symbols(argv[i]))
			// global definitions: upper-case types, and weak ones
			if (qor_tools::nm_defined(type) && (std::isupper(static_cast<unsigned char>(type[0])) ||
							   type == "W" || type == "V"))
				libc.insert(name);
	std::ostringstream o;
	for (const auto &[name, type] : kernel)
		if (qor_tools::nm_defined(type) && std::isupper(static_cast<unsigned char>(type[0])) &&
		    libc.count(name))
			o << name << " lx_kernel_" << name << "\n";
	const std::string text = o.str();

	return qor_tools::write_if_changed(argv[1], text) ? 0 : 1;
}
