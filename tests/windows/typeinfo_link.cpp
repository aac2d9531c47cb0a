// Built at -O0, so this object keeps its own copy of the inline type_info::operator==, which
// the static libstdc++ defines as well: the program must still link, and compare correctly.
#include <cstdio>
#include <typeinfo>

namespace {
struct Base {
    virtual ~Base() = default;
};
struct Derived : Base {};
bool same(const std::type_info& a, const std::type_info& b) { return a == b; }
}  // namespace

int main(int argc, char**) {
    Base* p = argc > 1 ? static_cast<Base*>(new Derived) : new Base;
    const bool derived = same(typeid(*p), typeid(Derived));
    delete p;
    try {
        throw Derived();  // pulls in the library's type_info code, where its own copy lives
    } catch (const Base&) {
    }
    std::printf("%s\n", derived ? "derived" : "base");
    return derived == (argc > 1) ? 0 : 1;
}
