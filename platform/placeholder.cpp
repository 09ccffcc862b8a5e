// Stand-ins for platform services; modules live beside this file.
namespace linvo::platform {}
