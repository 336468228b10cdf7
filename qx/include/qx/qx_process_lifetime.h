// One object of type T for the whole process, made on first use and never
// destroyed: for state that other objects may still use while the process
// exits (a log line written from a destructor, memory freed late).
#pragma once

template <class T> T& qx_process_lifetime()
{
    union Holder {
        T value;
        Holder() : value() {}
        ~Holder() {}
    };
    static Holder holder;
    return holder.value;
}
