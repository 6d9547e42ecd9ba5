// SPDX-License-Identifier: GPL-2.0-only
// Writes the trapping stubs for every kernel symbol the hosted driver's
// objects still reference that neither the container nor the C library
// defines. A trap is a function: a symbol the objects use as data (they
// load or store through it, take a member's address, or key a jump label
// or static call with it) cannot be one, so the generator refuses it, names
// the symbol and its use, and fails.
//   gen_stubs OUT.cc --undef OBJ... --def OBJ_OR_ARCHIVE...
#include <algorithm>
#include <cctype>
#include <cstdio>
#include <iostream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "nm.h"
#include "write.h"

namespace {

// Order by the letters and digits alone, ignoring case and underscores.
std::string collation_key(const std::string &s)
{
	std::string k;
	for (char c : s)
		if (std::isalnum(static_cast<unsigned char>(c)))
			k += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
	return k;
}

std::vector<std::string> lines_of(const std::string &cmd)
{
	std::vector<std::string> out;
	FILE *p = popen(cmd.c_str(), "r");
	if (!p)
		return out;
	char line[4096];
	while (fgets(line, sizeof line, p))
		out.emplace_back(line);
	pclose(p);
	return out;
}

// The sections of an object that hold code, by name.
std::set<std::string> code_sections(const std::string &obj)
{
	std::set<std::string> code;
	// "  [ 2] .text  PROGBITS  0000000000000000 000040 0001a0 00  AX  0   0 16"
	for (const std::string &l : lines_of("readelf -SW '" + obj + "' 2>/dev/null")) {
		size_t lb = l.find('['), rb = l.find(']');
		if (lb == std::string::npos || rb == std::string::npos || rb < lb)
			continue;
		std::istringstream in(l.substr(rb + 1));
		std::vector<std::string> f;
		for (std::string w; in >> w;)
			f.push_back(w);
		// name type address offset size entsize flags ...
		if (f.size() >= 7 && f[6].find('X') != std::string::npos)
			code.insert(f[0]);
	}
	return code;
}

// How one reference uses a symbol.
enum class Use { call, pointer, data, none };

Use classify(bool in_code, const std::string &section, const std::string &type, long addend)
{
	// the linker drops these: they only keep a symbol referenced
	if (section.rfind(".discard", 0) == 0)
		return Use::none;
	if (in_code)
		// a call or jump; any other operand loads, stores or takes the
		// address of what the symbol names
		return type == "R_X86_64_PLT32" ? Use::call : Use::data;
	// a pointer stored whole in a table may point at a function
	if (type == "R_X86_64_64" && addend == 0)
		return Use::pointer;
	// an offset into it, or a jump-label or static-call entry keyed by it
	return Use::data;
}

struct DataUse {
	std::string obj, section, type;
};

// For each symbol in `wanted`, its first data use in the object, if any.
void find_data_uses(const std::string &obj, const std::set<std::string> &wanted,
		    std::map<std::string, DataUse> &uses)
{
	std::set<std::string> code = code_sections(obj);
	std::string rela;  // the relocation section being read, ".rela.text"
	for (const std::string &l : lines_of("readelf -rW '" + obj + "' 2>/dev/null")) {
		if (l.rfind("Relocation section '", 0) == 0) {
			size_t b = l.find('\'') + 1;
			rela = l.substr(b, l.find('\'', b) - b);
			continue;
		}
		// "offset info type symbol-value symbol-name + addend"
		std::istringstream in(l);
		std::string offset, info, type, value, name, sign, addend;
		if (!(in >> offset >> info >> type >> value >> name >> sign >> addend) || type.rfind("R_", 0) != 0)
			continue;
		if (!wanted.count(name) || uses.count(name))
			continue;
		std::string section = rela.rfind(".rela", 0) == 0 ? rela.substr(5) : rela;
		long a = std::stol(addend, nullptr, 16) * (sign == "-" ? -1 : 1);
		if (classify(code.count(section) > 0, section, type, a) == Use::data)
			uses[name] = {obj, section, type};
	}
}

} // namespace

int main(int argc, char **argv)
{
	if (argc < 2) {
		std::cerr << "usage: gen_stubs OUT --undef OBJ... --def OBJ...\n";
		return 2;
	}
	std::set<std::string> undef, def;
	std::vector<std::string> undef_objs;
	int mode = 0;
	for (int i = 2; i < argc; i++) {
		std::string a = argv[i];
		if (a == "--undef") { mode = 1; continue; }
		if (a == "--def") { mode = 2; continue; }
		if (mode == 0)
			continue;
		for (const auto &[name, type] : qor_tools::nm_symbols(a)) {
			if (qor_tools::nm_defined(type))
				def.insert(name);
			// a weak reference left unresolved is meant to be NULL
			else if (mode == 1 && type == "U")
				undef.insert(name);
		}
		if (mode == 1)
			undef_objs.push_back(a);
	}
	std::set<std::string> missing;
	for (const auto &s : undef)
		// The linker defines the GOT symbol itself; kernel-side thread-local
		// variables make the compiler name it.
		if (!def.count(s) && s != "_GLOBAL_OFFSET_TABLE_")
			missing.insert(s);

	std::map<std::string, DataUse> data;
	for (const std::string &obj : undef_objs)
		find_data_uses(obj, missing, data);
	if (!data.empty()) {
		for (const auto &[name, u] : data)
			std::cerr << "gen_stubs: " << name << " is data (" << u.type << " in " << u.section << " of "
				  << u.obj << "): it needs a real definition, a trap is a function\n";
		return 1;
	}

	std::vector<std::string> stubs(missing.begin(), missing.end());
	std::sort(stubs.begin(), stubs.end(), [](const std::string &a, const std::string &b) {
		auto ka = collation_key(a), kb = collation_key(b);
		return ka != kb ? ka < kb : a < b;
	});

	std::ostringstream o;
	o << "// Generated by gen_stubs: kernel symbols the driver references that the\n"
	     "// container does not provide. Reaching one ends the process (status 42).\n"
	     "#include \"lx_emul.h\"\n\nextern \"C\" {\n";
	for (const auto &s : stubs)
		o << "void " << s << "(void) { lx_unimpl(\"" << s << "\"); }\n";
	o << "}\n";
	std::string text = o.str();

	return qor_tools::write_if_changed(argv[1], text) ? 0 : 1;
}
