export default {
  compilerOptions: {
    // Every component of ours is written in Svelte 5 runes mode.
    runes: true,
  },
};
