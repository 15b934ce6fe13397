// The game's rules, apart from the screen: Pemmy runs along the track and
// jumps over the blocks. One step is one frame (about 1/60 s); every
// function returns a new state and changes none.
export const TRACK = { width: 640, height: 240, ground: 210 };
export const PEMMY = { x: 60, size: 28 };

export function newGame() {
  return { y: TRACK.ground, vy: 0, blocks: [], speed: 4, score: 0, over: false, nextBlock: 60 };
}

// A tap, the space bar or a tilt: a jump when Pemmy is on the ground, a new
// run once she has hit a block.
export function jump(game) {
  if (game.over) return newGame();
  if (game.y >= TRACK.ground) return { ...game, vy: -11 };
  return game;
}

export function step(game, random = Math.random) {
  if (game.over) return game;
  const vy = game.vy + 0.6;
  const y = Math.min(TRACK.ground, game.y + vy);
  let blocks = game.blocks.map((b) => ({ ...b, x: b.x - game.speed }));
  let nextBlock = game.nextBlock - 1;
  if (nextBlock <= 0) {
    blocks.push({ x: TRACK.width, w: 18 + random() * 18, h: 20 + random() * 30 });
    nextBlock = 50 + Math.floor(random() * 60);
  }
  blocks = blocks.filter((b) => b.x + b.w > 0);
  const over = blocks.some(
    (b) => PEMMY.x + PEMMY.size > b.x && PEMMY.x < b.x + b.w && y > TRACK.ground - b.h,
  );
  const score = game.score + 1;
  return { y, vy: y >= TRACK.ground ? 0 : vy, blocks, speed: 4 + score / 600, score, over, nextBlock };
}

// The score as the player sees it.
export function points(game) {
  return Math.floor(game.score / 10);
}
