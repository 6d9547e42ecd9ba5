// SPDX-License-Identifier: GPL-2.0-only
#include "sysfs_pci.h"

#include <lx_broker.h>

#include <algorithm>
#include <cstdio>
#include <dirent.h>
#include <fstream>
#include <unistd.h>

namespace qor_vfio {

namespace {

// Reads PCI functions from a sysfs tree and selects among them. scan_pci parses each entry's name
// as an address, reads the IDs through read_hex and the driver and group links through link_base,
// and sorts the result. match_pci and group_holders work on that list alone. The pointers in a
// PciMatch refer to the list's elements, so the list has to outlive the match and stay unchanged.
bool read_hex(const std::string &path, unsigned *out)
{
	std::ifstream f(path);
	std::string s;
	if (!(f >> s))
		return false;
	try {
		size_t used = 0;
		unsigned long v = std::stoul(s, &used, 16);
		// The whole word has to be used up: "0x8086" passes, since base 16 accepts the prefix,
		// while "8086z" stops after 4 characters and fails.
		if (used != s.size() || v > 0xFFFF)
			return false;
		*out = static_cast<unsigned>(v);
		return true;
	} catch (...) {
		return false;
	}
}

// basename of a symlink's target, "" when it is no link
std::string link_base(const std::string &path)
{
	char buf[4096];
	ssize_t n = readlink(path.c_str(), buf, sizeof buf - 1);
	if (n <= 0)
		return "";
	std::string t(buf, static_cast<size_t>(n));
	size_t slash = t.find_last_of('/');
	return slash == std::string::npos ? t : t.substr(slash + 1);
}

}  // namespace

std::vector<PciFunction> scan_pci(const std::string &root)
{
	std::vector<PciFunction> out;
	const std::string dir = root + "/bus/pci/devices";
	DIR *d = opendir(dir.c_str());
	if (!d)
		return out;
	while (dirent *e = readdir(d)) {
		PciFunction f;
		f.name = e->d_name;
		// tail catches text after the function digit, which makes the count 5 instead of 4. The
		// length of 12 rejects short forms such as "0:0:3.0", and this fixed width lets the sort
		// by name order by address.
		char tail;
		if (sscanf(f.name.c_str(), "%4x:%2x:%2x.%1x%c", &f.domain, &f.bus, &f.dev, &f.fn,
			   &tail) != 4 || f.name.size() != 12 || f.dev > 31 || f.fn > 7)
			continue;
		const std::string p = dir + "/" + f.name;
		if (!read_hex(p + "/vendor", &f.vendor) || !read_hex(p + "/device", &f.device))
			continue;
		f.driver = link_base(p + "/driver");
		f.group = link_base(p + "/iommu_group");
		out.push_back(std::move(f));
	}
	closedir(d);
	std::sort(out.begin(), out.end(),
		  [](const PciFunction &a, const PciFunction &b) { return a.name < b.name; });
	return out;
}

PciMatch match_pci(const std::vector<PciFunction> &all, unsigned vendor, unsigned device,
		   unsigned skip)
{
	PciMatch m;
	unsigned seen = 0;
	for (const PciFunction &f : all) {
		if (f.domain != 0 || (vendor != LX_PCI_ANY && f.vendor != vendor) ||
		    (device != LX_PCI_ANY && f.device != device))
			continue;
		// Matches without vfio-pci do not use up skip: with A unbound and B and C on vfio-pci,
		// skip 1 chooses C.
		if (f.driver != "vfio-pci") {
			m.unbound.push_back(&f);
			continue;
		}
		if (seen++ == skip && !m.chosen)
			m.chosen = &f;
	}
	return m;
}

std::string group_holders(const std::vector<PciFunction> &all, const std::string &group)
{
	std::string out;
	for (const PciFunction &g : all) {
		if (g.group != group || g.driver.empty() || g.driver == "vfio-pci" || g.driver == "pci-stub")
			continue;
		out += (out.empty() ? "" : ", ") + g.name + " (" + g.driver + ")";
	}
	return out;
}

}  // namespace qor_vfio
