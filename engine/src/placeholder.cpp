// The engine library; its modules live beside this file.
namespace linvo::engine {}
