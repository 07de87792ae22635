// The PTX text of the reintegration kernels (memory fill, memory check, arithmetic burn).
#include "gpu/cuda/kernels_ptx.hpp"

namespace quorvel::gpu::cuda {

// The memory kernels differ only in what they do with each word: their parameters, their
// grid-stride loop and the expected word come from one text, named after the kernel.
#define VREL_MEMORY_PARAMS(k)      \
  "\t.param .u64 " k "_buf,\n"     \
  "\t.param .u64 " k "_n,\n"       \
  "\t.param .u64 " k "_base,\n"    \
  "\t.param .u32 " k "_pattern,\n" \
  "\t.param .u32 " k "_mode"
// Declaring %rd<N> creates %rd0 to %rdN-1, so the argument must exceed the highest number used.
// The shared loop goes up to %rd10, which fits in the 12 of vrel_fill; vrel_check also uses %rd11
// and %rd12 and asks for 14.
#define VREL_MEMORY_REGISTERS(rd) \
  "\t.reg .pred %p<4>;\n"         \
  "\t.reg .b32 %r<12>;\n"         \
  "\t.reg .b64 %rd<" rd ">;\n"    \
  "\n"
// The register numbers are a contract with the loop text below, which reads the word count from
// %rd2, the base from %rd3, the pattern from %r1 and the mode from %r2. The suffixes must match
// those in VREL_MEMORY_PARAMS. %rd1 arrives as a generic address, and each kernel converts it to a
// global one before entering the loop.
#define VREL_MEMORY_LOADS(k)                  \
  "\tld.param.u64 %rd1, [" k "_buf];\n"       \
  "\tld.param.u64 %rd2, [" k "_n];\n"         \
  "\tld.param.u64 %rd3, [" k "_base];\n"      \
  "\tld.param.u32 %r1, [" k "_pattern];\n"    \
  "\tld.param.u32 %r2, [" k "_mode];\n"
// %rd4 walks the words from this thread's first by the grid's stride %rd6 until n (%rd2);
// %r7 is the expected word of index %rd4 and %rd10 its address when `use` is reached.
#define VREL_EXPECTED_WORD(loop, done, use)  \
  "\tmov.u32 %r3, %ctaid.x;\n"               \
  "\tmov.u32 %r4, %ntid.x;\n"                \
  "\tmov.u32 %r5, %tid.x;\n"                 \
  "\tmul.wide.u32 %rd4, %r3, %r4;\n"         \
  "\tcvt.u64.u32 %rd5, %r5;\n"               \
  "\tadd.u64 %rd4, %rd4, %rd5;\n"            \
  "\tmov.u32 %r6, %nctaid.x;\n"              \
  "\tmul.wide.u32 %rd6, %r6, %r4;\n"         \
  "\tsetp.ne.u32 %p1, %r2, 0;\n"             \
  loop ":\n"                                 \
  "\tsetp.ge.u64 %p2, %rd4, %rd2;\n"         \
  "\t@%p2 bra " done ";\n"                   \
  "\tmov.u32 %r7, %r1;\n"                    \
  "\t@!%p1 bra " use ";\n"                   \
  "\tadd.u64 %rd7, %rd4, %rd3;\n"            \
  "\tcvt.u32.u64 %r8, %rd7;\n"               \
  "\tshr.u64 %rd8, %rd7, 32;\n"              \
  "\tcvt.u32.u64 %r9, %rd8;\n"               \
  "\tmul.lo.u32 %r9, %r9, 0x9E3779B9;\n"     \
  "\txor.b32 %r7, %r8, %r9;\n"               \
  "\txor.b32 %r7, %r7, %r1;\n"               \
  use ":\n"                                  \
  "\tshl.b64 %rd9, %rd4, 2;\n"               \
  "\tadd.u64 %rd10, %rd1, %rd9;\n"
// Ends the loop and the kernel body, so it has to come last. With 2 blocks of 4 threads the stride
// is 8: thread 1 of block 1 starts at word 5, goes on to 13 and stops at 21 if n is 20. Only the x
// dimension enters this sum, so a launch with more than one block or thread in y or z would visit
// the same words repeatedly.
#define VREL_NEXT_WORD(loop, done) \
  "\tadd.u64 %rd4, %rd4, %rd6;\n"  \
  "\tbra " loop ";\n"              \
  done ":\n"                       \
  "\tret;\n"                       \
  "}\n"

// One string joined from adjacent literals and macro text. With a non-zero mode, pattern 0, base
// 0x100000000 and index 2, g is 0x100000002 and the expected word is 2 ^ 0x9E3779B9 = 0x9E3779BB.
// vrel_check adds atomically, since threads share the counter, and does not clear it first. In
// vrel_burn a turn is 4 rounds of 8 operations, so 1000 turns make 32,000 per thread; storing the
// sum keeps that work from being dropped as unused. Its output needs one float per thread: thread
// 5 writes at byte 20.
const char kReintegrationPtx[] = R"PTX(//
// GPU reintegration kernels.
//   vrel_fill(buf, n, base, pattern, mode): writes the expected word to each of the n 32-bit
//     words of buf, in a grid-stride loop.
//   vrel_check(buf, n, base, pattern, mode, errors): reads them back and adds 1 to the 64-bit
//     counter at errors for every word that differs from the expected word.
//     The expected word of index i is pattern when mode is 0, otherwise
//     lo32(g) ^ (hi32(g) * 0x9E3779B9) ^ pattern with g = i + base.
//   vrel_burn(out, iters): eight independent fused multiply-add chains per thread, iters
//     turns of four rounds each; the chains' sum is stored at out[thread].
//
.version 7.0
.target sm_52
.address_size 64

.visible .entry vrel_fill(
)PTX" VREL_MEMORY_PARAMS("vrel_fill") R"PTX(
)
{
)PTX" VREL_MEMORY_REGISTERS("12") VREL_MEMORY_LOADS("vrel_fill") R"PTX(	cvta.to.global.u64 %rd1, %rd1;
)PTX" VREL_EXPECTED_WORD("$FILL_LOOP", "$FILL_DONE", "$FILL_STORE") R"PTX(	st.global.u32 [%rd10], %r7;
)PTX" VREL_NEXT_WORD("$FILL_LOOP", "$FILL_DONE") R"PTX(
.visible .entry vrel_check(
)PTX" VREL_MEMORY_PARAMS("vrel_check") R"PTX(,
	.param .u64 vrel_check_errors
)
{
)PTX" VREL_MEMORY_REGISTERS("14") VREL_MEMORY_LOADS("vrel_check") R"PTX(	ld.param.u64 %rd11, [vrel_check_errors];
	cvta.to.global.u64 %rd1, %rd1;
	cvta.to.global.u64 %rd11, %rd11;
	mov.u64 %rd12, 1;
)PTX" VREL_EXPECTED_WORD("$CHECK_LOOP", "$CHECK_DONE", "$CHECK_LOAD") R"PTX(	ld.global.u32 %r10, [%rd10];
	setp.eq.u32 %p3, %r10, %r7;
	@%p3 bra $CHECK_NEXT;
	red.global.add.u64 [%rd11], %rd12;
$CHECK_NEXT:
)PTX" VREL_NEXT_WORD("$CHECK_LOOP", "$CHECK_DONE") R"PTX(
.visible .entry vrel_burn(
	.param .u64 vrel_burn_out,
	.param .u32 vrel_burn_iters
)
{
	.reg .pred %p<2>;
	.reg .b32 %r<8>;
	.reg .f32 %f<20>;
	.reg .b64 %rd<4>;

	ld.param.u64 %rd1, [vrel_burn_out];
	ld.param.u32 %r1, [vrel_burn_iters];
	cvta.to.global.u64 %rd1, %rd1;
	mov.u32 %r2, %ctaid.x;
	mov.u32 %r3, %ntid.x;
	mov.u32 %r4, %tid.x;
	mad.lo.u32 %r5, %r2, %r3, %r4;
	cvt.rn.f32.u32 %f1, %r5;
	mul.rn.f32 %f1, %f1, 0f33800000;
	add.rn.f32 %f2, %f1, 0f3F000000;
	add.rn.f32 %f3, %f1, 0f3F100000;
	add.rn.f32 %f4, %f1, 0f3F200000;
	add.rn.f32 %f5, %f1, 0f3F300000;
	add.rn.f32 %f6, %f1, 0f3F400000;
	add.rn.f32 %f7, %f1, 0f3F500000;
	add.rn.f32 %f8, %f1, 0f3F600000;
	add.rn.f32 %f9, %f1, 0f3F700000;
	mov.u32 %r6, 0;
$BURN_LOOP:
	setp.ge.u32 %p1, %r6, %r1;
	@%p1 bra $BURN_DONE;
)PTX"
#define VREL_ROUND                                                                              \
  "\tfma.rn.f32 %f2, %f2, 0f3F7FFFFE, 0f33D6BF95;\n\tfma.rn.f32 %f3, %f3, 0f3F7FFFFE, 0f33D6BF95;\n" \
  "\tfma.rn.f32 %f4, %f4, 0f3F7FFFFE, 0f33D6BF95;\n\tfma.rn.f32 %f5, %f5, 0f3F7FFFFE, 0f33D6BF95;\n" \
  "\tfma.rn.f32 %f6, %f6, 0f3F7FFFFE, 0f33D6BF95;\n\tfma.rn.f32 %f7, %f7, 0f3F7FFFFE, 0f33D6BF95;\n" \
  "\tfma.rn.f32 %f8, %f8, 0f3F7FFFFE, 0f33D6BF95;\n\tfma.rn.f32 %f9, %f9, 0f3F7FFFFE, 0f33D6BF95;\n"
    VREL_ROUND VREL_ROUND VREL_ROUND VREL_ROUND
#undef VREL_ROUND
    R"PTX(	add.u32 %r6, %r6, 1;
	bra $BURN_LOOP;
$BURN_DONE:
	add.rn.f32 %f10, %f2, %f3;
	add.rn.f32 %f11, %f4, %f5;
	add.rn.f32 %f12, %f6, %f7;
	add.rn.f32 %f13, %f8, %f9;
	add.rn.f32 %f14, %f10, %f11;
	add.rn.f32 %f15, %f12, %f13;
	add.rn.f32 %f16, %f14, %f15;
	mul.wide.u32 %rd2, %r5, 4;
	add.u64 %rd3, %rd1, %rd2;
	st.global.f32 [%rd3], %f16;
	ret;
}
)PTX";

#undef VREL_MEMORY_PARAMS
#undef VREL_MEMORY_REGISTERS
#undef VREL_MEMORY_LOADS
#undef VREL_EXPECTED_WORD
#undef VREL_NEXT_WORD

}  // namespace quorvel::gpu::cuda
