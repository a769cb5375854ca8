// The entry point of the layering checks (tests/layers/CMakeLists.txt): only their link matters.
int main()
{
    return 0;
}
