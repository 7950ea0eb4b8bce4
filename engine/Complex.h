#pragma once

namespace brisquel
{
// A complex value as the engine stores it: two single-precision floats, real part first.
struct Complex
{
    float re = 0.0f;
    float im = 0.0f;
};

inline Complex operator+ (Complex a, Complex b) { return { a.re + b.re, a.im + b.im }; }
inline Complex operator- (Complex a, Complex b) { return { a.re - b.re, a.im - b.im }; }
inline Complex operator* (Complex a, Complex b) { return { a.re * b.re - a.im * b.im, a.im * b.re + a.re * b.im }; }
inline Complex operator* (float s, Complex a) { return { s * a.re, s * a.im }; }
inline Complex conj (Complex a) { return { a.re, -a.im }; }
inline float norm (Complex a) { return a.re * a.re + a.im * a.im; }
}   // namespace brisquel
