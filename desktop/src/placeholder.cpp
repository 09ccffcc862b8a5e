// The desktop program's modules live beside this file.
namespace linvo::app {}
